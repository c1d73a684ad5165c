#pragma once
// What closing the main window and asking to exit do, and the application menu's items. The
// decisions are plain functions of what the state shows at that moment (nothing is cached); the
// window system's part (hiding, the dialog, quitting the loop) is handed in by the shell.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace vornelith::app {

inline constexpr std::string_view kActiveSessionsTitle = "Active Sessions";
inline constexpr std::string_view kActiveSessionsExit = "Exit";
inline constexpr std::string_view kActiveSessionsCancel = "Cancel";

enum class CloseAction {
  Hide,     // cancel the close, hide "main": the program runs on in the tray
  Confirm,  // cancel the close, ask with the "Active Sessions" dialog
  Exit,     // cancel the close, ask to exit
  Close,    // let the window close (the last window's own exit request follows)
};

// The window is kept in the tray: a tray icon exists and the web remote runs or the user chose it.
bool keep_in_tray(bool web_remote_running, bool close_to_tray, bool tray_present);
CloseAction decide_close(bool keep_in_tray, bool tray_present, bool work_in_progress);
// An exit request goes ahead unless the window would be kept in the tray and the tray's "Quit"
// did not ask for it.
bool exit_allowed(bool quit_requested, bool keep_in_tray);
// The dialog's text for the work-in-progress descriptions.
std::string active_sessions_message(const std::vector<std::string>& descriptions);

// The same, read from the state now.
bool keep_in_tray_now(const state::AppState& app);
bool exit_allowed_now(const state::AppState& app);

// The window system's side of a close request.
struct CloseShell {
  std::function<void()> hide_main;
  // Shows the dialog without waiting; `on_exit` runs when the user chooses "Exit".
  std::function<void(const std::string& title, const std::string& message, std::function<void()> on_exit)> confirm;
  std::function<void()> request_exit;
};

// A close request of a window: true when the close is cancelled (the window stays).
bool handle_close_request(const state::AppState& app, const CloseShell& shell);

// One item of the application menu: an event for the interface or a page of the documentation.
struct MenuAction {
  std::string event;  // empty for a page
  std::string url;    // empty for an event
};
std::optional<MenuAction> menu_action(std::string_view item_id);
// Emits the item's event (payload null) or opens its page with `open_url`; unknown ids do nothing.
void handle_menu_event(const state::AppState& app, std::string_view item_id,
                       const std::function<void(const std::string& url)>& open_url);

}  // namespace vornelith::app

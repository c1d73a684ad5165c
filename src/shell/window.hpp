#pragma once
// The desktop window: "main", a GtkWindow holding one WebKitWebView that shows the interface out
// of the embedded asset table under our own URI scheme. The page reaches the back end only
// through our script bridge (window.__vornelith): invoke(command, args) runs the command on the
// blocking pool and settles its promise on the main thread (resolved with the result, rejected
// with the Error object or a text); listen(fn) receives every event
// emitted to the desktop. Only the "main" view, showing a page of our own scheme, is answered;
// it never navigates elsewhere (links open in the user's browser), and every page carries a
// strict Content-Security-Policy so that text rendered into it cannot run script.
//
// Everything here runs on the GTK main thread except emit() and the dispatch itself.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "state/app_state.hpp"
#include "commands/command_table.hpp"

namespace vornelith::quillon {
class ClerkBridge;
}

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vornelith::shell {

inline constexpr std::string_view kScheme = "vornelith-app";
inline constexpr std::string_view kStartUrl = "vornelith-app://app/index.html";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' vornelith-app:; style-src 'self' vornelith-app: 'unsafe-inline'; "
    "img-src 'self' vornelith-app: data:; font-src 'self' vornelith-app: data:; connect-src 'self' vornelith-app:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

// Whether a page at `uri` may use the bridge and whether "main" may navigate there: our scheme only.
bool is_app_page(std::string_view uri);

// Hands one call of the page to the one command table (false: the name is not in it).
bool desktop_dispatch(commands::CommandCall call);

// Opens an address in the user's default browser (a failure is logged).
void open_external_url(const std::string& uri);
// Opens the display; false without one (the program then runs headless).
bool open_display();
// Runs `fn` on the GTK main thread (from any thread).
void post_to_main(std::function<void()> fn);
// Runs the GTK main loop until quit_main_loop; SIGINT and SIGTERM quit it as well.
void run_main_loop();
void quit_main_loop();

struct WindowOptions {
  // Where the page's calls of our own commands go; the reply reaches the page as the resolved
  // value or the rejection value of its promise. False: the page is told "Command <name> not found".
  std::function<bool(commands::CommandCall)> dispatch = desktop_dispatch;
  // Where links the window will not follow go (the default browser unless a test says otherwise).
  std::function<void(const std::string& uri)> open_external{};
  // Where "main" may navigate; our own pages (is_app_page) unless a test widens it.
  std::function<bool(const std::string& uri)> may_navigate{};
  // Runs on the main thread once the window is closed.
  std::function<void()> on_closed{};
  // Runs on the main thread when the user or the page asks to close the window; true keeps it
  // open (the close is cancelled). Unset: the window closes.
  std::function<bool()> on_close_request{};
  // The page's process plugin asked to exit (restart false) or to restart; unset: not offered.
  std::function<void(bool restart)> on_exit_request{};
  // The sign-in bridge behind the plugin "clerk" and the page's "plugin-clerk-auth-cb" events;
  // unset: those commands are not found.
  std::shared_ptr<quillon::ClerkBridge> clerk_bridge{};
};

// Shows a warning dialog without a parent and returns at once; `on_confirm` runs on the main
// thread when the user chooses `confirm_label`. Cancelling or dismissing it does nothing.
void show_confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                         const std::string& cancel_label, std::function<void()> on_confirm);

class WindowShell {
 public:
  // Creates "main" and its web view, attaches itself to the application state as the desktop
  // emitter and windows, and starts loading the interface. Needs GTK initialised.
  WindowShell(state::AppState& app, WindowOptions options);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  GtkWidget* window() const;
  WebKitWebView* view() const;
  // Un-minimises, shows and focuses "main" (a second launch, the tray).
  void present();
  // Hides "main" (kept in the tray, or at exit).
  void hide();
  void set_decorated(bool on);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vornelith::shell

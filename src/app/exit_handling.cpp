#include "app/exit_handling.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/codec.hpp"
#include "product/builtin_config.hpp"
#include "events/events.hpp"
#include "pty/pty_manager.hpp"
#include "settings/shared_settings.hpp"

namespace vornelith::app {

bool keep_in_tray(bool web_remote_running, bool close_to_tray, bool tray_present) {
  return (web_remote_running || close_to_tray) && tray_present;
}

CloseAction decide_close(bool keep, bool tray_present, bool work_in_progress) {
  if (keep) return CloseAction::Hide;
  if (work_in_progress) return CloseAction::Confirm;
  return tray_present ? CloseAction::Exit : CloseAction::Close;
}

bool exit_allowed(bool quit_requested, bool keep) { return quit_requested || !keep; }

std::string active_sessions_message(const std::vector<std::string>& descriptions) {
  std::string joined;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    if (i > 0) joined += "\n  \u2022 ";
    joined += descriptions[i];
  }
  return "The following sessions have work in progress:\n\n  \u2022 " + joined +
         "\n\nExit anyway? Their agents will be terminated.";
}

namespace {

struct TrayView {
  bool web_remote_running = false;
  bool close_to_tray = false;
  bool tray_present = false;
};

TrayView read_tray_view(const state::AppState& app) {
  TrayView view;
  view.close_to_tray = settings::read_settings(*app.settings).appearance.close_to_tray;
  {
    std::lock_guard lock(app.web_remote->server_mutex);
    view.web_remote_running = app.web_remote->server != nullptr;
  }
  {
    std::lock_guard lock(app.tray->mutex);
    view.tray_present = app.tray->manager != nullptr;
  }
  return view;
}

}  // namespace

bool keep_in_tray_now(const state::AppState& app) {
  auto view = read_tray_view(app);
  return keep_in_tray(view.web_remote_running, view.close_to_tray, view.tray_present);
}

bool exit_allowed_now(const state::AppState& app) {
  if (app.quit_requested->load()) return true;
  return exit_allowed(false, keep_in_tray_now(app));
}

bool handle_close_request(const state::AppState& app, const CloseShell& shell) {
  auto view = read_tray_view(app);
  const bool keep = keep_in_tray(view.web_remote_running, view.close_to_tray, view.tray_present);
  std::vector<std::string> work;
  if (!keep && app.pty_manager) work = app.pty_manager->active_session_descriptions();
  switch (decide_close(keep, view.tray_present, !work.empty())) {
    case CloseAction::Hide:
      if (shell.hide_main) shell.hide_main();
      return true;
    case CloseAction::Confirm:
      if (shell.confirm) {
        shell.confirm(std::string(kActiveSessionsTitle), active_sessions_message(work), shell.request_exit);
      }
      return true;
    case CloseAction::Exit:
      if (shell.request_exit) shell.request_exit();
      return true;
    case CloseAction::Close:
      return false;
  }
  return false;
}

std::optional<MenuAction> menu_action(std::string_view id) {
  struct Row {
    std::string_view id;
    std::string_view event;
    std::string_view path;
  };
  static constexpr Row kRows[] = {
      {"about", "menu:about", ""},
      {"settings", "menu:settings", ""},
      {"import-folder", "menu:import-folder", ""},
      {"help-feedback", "menu:feedback", ""},
      {"open-recording", "menu:open-recording", ""},
      {"clone-repository", "menu:clone-repository", ""},
      {"help-docs", "", "/docs"},
      {"help-usage", "", "/docs/usage"},
      {"help-configuration", "", "/docs/configuration"},
      {"help-getting-started", "", "/docs/getting-started"},
  };
  for (const auto& row : kRows) {
    if (row.id != id) continue;
    if (!row.event.empty()) return MenuAction{std::string(row.event), ""};
    return MenuAction{"", std::string(product::kDocsBaseUrl) + std::string(row.path)};
  }
  return std::nullopt;
}

void handle_menu_event(const state::AppState& app, std::string_view id,
                       const std::function<void(const std::string& url)>& open_url) {
  auto action = menu_action(id);
  if (!action) return;
  if (!action->event.empty()) {
    events::emit_event(*app.events, action->event, codec::Json(nullptr));
  } else if (open_url) {
    open_url(action->url);
  }
}

}  // namespace vornelith::app

/*
 * Passes each tray request to the shared tray control, if there is one. The table entries only
 * forward to the free functions, so commands from the interface and direct calls from C++ take the
 * same path.
 */
#include "commands/tray.hpp"

#include <mutex>

#include "web_remote/server.hpp"

namespace vornelith::commands {
namespace {

// Returns a copy of the pointer, so the control stays alive through the caller's call even if the
// state drops it meanwhile, and the mutex is not held during that call.
std::shared_ptr<state::TrayControl> control_of(state::AppState& app) {
  std::lock_guard lock(app.tray->control_mutex);
  return app.tray->control;
}

}  // namespace

void set_tray_style(state::AppState& app, const std::string& style) {
  if (auto control = control_of(app)) control->set_style(style);
}

void update_tray_state(state::AppState& app, const std::string& state) {
  if (auto control = control_of(app)) control->set_state(state);
}

void set_tray_enabled(state::AppState& app, bool enabled) {
  if (!enabled && web_remote::has_server(app)) return;
  if (auto control = control_of(app)) control->set_enabled(enabled);
}

void ensure_tray_for_web_remote(state::AppState& app, const std::string& style) {
  if (auto control = control_of(app)) control->ensure_for_web_remote(style);
}

void register_tray_commands(CommandTable& table) {
  table.add("set_tray_style", [](state::AppState& app, std::string style) { set_tray_style(app, style); }, {"style"});
  table.add("update_tray_state", [](state::AppState& app, std::string state) { update_tray_state(app, state); },
            {"state"});
  table.add("set_tray_enabled", [](state::AppState& app, bool enabled) { set_tray_enabled(app, enabled); },
            {"enabled"});
}

}  // namespace vornelith::commands

#pragma once
// The tray's commands. Each hands its work to the main thread through the state's tray control
// and returns at once; without a control (no display) they change nothing.

#include <string>

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_tray_commands(CommandTable& table);

void set_tray_style(state::AppState& app, const std::string& style);
void update_tray_state(state::AppState& app, const std::string& state);
// Switching off while the web remote runs succeeds and changes nothing: it keeps the tray.
void set_tray_enabled(state::AppState& app, bool enabled);
// After the web remote's start: a tray in the settings' style when there is none.
void ensure_tray_for_web_remote(state::AppState& app, const std::string& style);

}  // namespace vornelith::commands

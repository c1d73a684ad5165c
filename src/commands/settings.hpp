#pragma once
// The settings commands: runtime settings in the database, the portable settings document, the
// network flag, window zoom, the pending sign-in ticket and the sign-in client's store.

#include "commands/command_table.hpp"

namespace vornelith::commands {

inline constexpr double kMinUiZoom = 0.75;
inline constexpr double kMaxUiZoom = 3.0;

// The zoom factor applied for a requested value: 1.0 for one that is not finite, else clamped.
double ui_zoom_factor(double requested);

void register_settings_commands(CommandTable& table);

}  // namespace vornelith::commands

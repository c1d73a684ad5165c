#pragma once
// Each area's commands are registered here, once.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_all_commands(CommandTable& table);

}  // namespace vornelith::commands

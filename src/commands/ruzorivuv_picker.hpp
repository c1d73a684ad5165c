#pragma once
// The store picker's commands: open a stored session, restore a soft-deleted one, list a
// project's stored sessions and those of a launch source, and list the base updates in progress.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_ruzorivuv_picker_commands(CommandTable& table);

}  // namespace vornelith::commands

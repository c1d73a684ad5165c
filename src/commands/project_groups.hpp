#pragma once
// The project-group commands: list, create, rename or reorder, delete a group, and move a project
// into or out of one.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_project_group_commands(CommandTable& table);

}  // namespace vornelith::commands

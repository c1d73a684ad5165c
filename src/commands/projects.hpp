#pragma once
// The project commands: get, list, create, update and delete a project record.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_project_commands(CommandTable& table);

}  // namespace vornelith::commands

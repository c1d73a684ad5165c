#pragma once
// The commands by which a repository becomes a project: clone (and its cancellation).

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_forge_project_commands(CommandTable& table);

}  // namespace vornelith::commands

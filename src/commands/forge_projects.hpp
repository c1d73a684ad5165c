#pragma once
// The commands by which a repository becomes a project: clone (and its cancellation), import of a
// folder, creation of a new repository on the forge.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_forge_project_commands(CommandTable& table);

}  // namespace vornelith::commands

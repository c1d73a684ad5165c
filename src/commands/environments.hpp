#pragma once
// The session environment commands: a session's startup commands and domain (start, stop,
// active), its log and init-command retry, environment rows, the domains of a project's existing
// sessions and the status of shared startup commands.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_environment_commands(CommandTable& table);

}  // namespace vornelith::commands

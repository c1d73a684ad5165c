#pragma once
// The interface's provider-account commands, token checks, account lookups, folder and project
// forge detection, the taking of a finished account connection, and the proposed pull-request
// texts and commit messages of a session.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_forge_account_commands(CommandTable& table);

}  // namespace vornelith::commands

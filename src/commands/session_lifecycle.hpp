#pragma once
// Commands of the session lifecycle services: the deletion safety check.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_session_lifecycle_commands(CommandTable& table);

}  // namespace vornelith::commands

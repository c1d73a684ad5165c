#pragma once
// The base-update commands: start, run, renew the claim's lease, read the state and cancel a
// session's base update; while it is blocked, resume it with the user's decisions, hand-merge a
// file in a merge tool or hand the conflict to the session's agent.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_base_update_commands(CommandTable& table);

}  // namespace vornelith::commands

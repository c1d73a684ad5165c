#pragma once
// Session commands that list a session's checkpoints, diff them, and move the session's worktree
// to a checkpoint or to the tip of its base branch.

#include "commands/command_table.hpp"

namespace vornelith::commands::sessions {

void register_session_checkpoint_commands(CommandTable& table);

}  // namespace vornelith::commands::sessions

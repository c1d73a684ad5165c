#pragma once
// Session commands that read a session's branches, store worktree, published commit and base tip,
// and those that change one descriptive field of a session (title, model, pull-request link,
// branch name).

#include "commands/command_table.hpp"

namespace vornelith::commands::sessions {

void register_session_meta_commands(CommandTable& table);

}  // namespace vornelith::commands::sessions

#pragma once
// Session commands that read the files of a session's worktree in the store: one file's diff since
// the last checkpoint, the changed files, the file list, a file's size and content.

#include "commands/command_table.hpp"

namespace vornelith::commands::sessions {

void register_session_workspace_commands(CommandTable& table);

}  // namespace vornelith::commands::sessions

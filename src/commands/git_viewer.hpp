#pragma once
// The git viewer's commands: read-only pages of history, refs, blame, commit details, patches,
// file contents at a revision, ahead/behind counts and syntax-aware diffs of one file.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_git_viewer_commands(CommandTable& table);

}  // namespace vornelith::commands

#pragma once
// The git commands on a project checkout or a session worktree: commit, merge, rebase and
// conflicts, repository facts and identity, merge tools, publishing and pushing, the project
// fetch, commits pushed onto a session's branch from elsewhere, and the release workflow.

#include "commands/command_table.hpp"

namespace vornelith::commands {

void register_git_commands(CommandTable& table);

}  // namespace vornelith::commands

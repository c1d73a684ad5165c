#pragma once
// The session worktree as the sync operations see it: the linked worktree the bare repository
// knows under the session's short id, and the line its HEAD is attached to. Internal to the
// sync modules.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::sync_worktree {

// The repository of the worktree registered under `sid`; null when there is none or it does
// not open.
environment::RepoPtr open_session_worktree(git_repository* bare, std::string_view sid);

// The ref HEAD is attached to; nullopt when HEAD is missing, detached or unreadable.
std::optional<std::string> head_target(git_repository* worktree);

}  // namespace vornelith::ruzorivuv::sync_worktree

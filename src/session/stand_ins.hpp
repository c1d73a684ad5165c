#pragma once
// Narrow stand-ins for services that land with later areas, with their final signatures.

#include <filesystem>

#include "environment/tool_manager_env.hpp"

namespace vornelith::session::stand_ins {

// Marks a worktree as trusted by the project's tool version managers. Until the agent processes
// land it trusts nothing.
inline void trust_worktree(environment::version_manager::VersionManagerResolver& /*resolver*/,
                           const std::filesystem::path& /*worktree*/, const std::filesystem::path& /*project*/) {}

// Gives an empty project repository its first commit. Until the project repository services land
// it does nothing; creation then refuses a repository without commits.
inline void ensure_repo_has_initial_commit_for_project(const std::filesystem::path& /*repo*/) {}

}  // namespace vornelith::session::stand_ins

#pragma once
// Narrow stand-ins for services that land with later areas, with their final signatures.

#include <filesystem>

#include <optional>
#include <string>

#include "environment/tool_manager_env.hpp"
#include "project_config/loading.hpp"

namespace vornelith::session::stand_ins {

// Approves the worktree's tool-manager files that its base branch holds the same; without a base
// branch named, the project's development branch.
inline void trust_worktree(environment::version_manager::VersionManagerResolver& resolver,
                           const std::filesystem::path& worktree, const std::filesystem::path& project,
                           const std::optional<std::string>& base_branch = std::nullopt) {
  std::string base = base_branch && !base_branch->empty()
                         ? *base_branch
                         : project_config::resolve_dev_prod_branches(project).development;
  resolver.trust_worktree(worktree, project, base);
}

// Gives an empty project repository its first commit. Until the project repository services land
// it does nothing; creation then refuses a repository without commits.
inline void ensure_repo_has_initial_commit_for_project(const std::filesystem::path& /*repo*/) {}

}  // namespace vornelith::session::stand_ins

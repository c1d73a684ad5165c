#include "ruzorivuv/sync_worktree.hpp"

#include "environment/git_door.hpp"
#include "ruzorivuv/sync_refs.hpp"

namespace vornelith::ruzorivuv::sync_worktree {

environment::RepoPtr open_session_worktree(git_repository* bare, std::string_view sid) {
  if (!sync_refs::is_safe_sid(sid)) return nullptr;
  git_repository* raw = nullptr;
  if (environment::git_door::open_worktree_entry(&raw, bare, sid) != 0) return nullptr;
  return environment::RepoPtr(raw);
}

std::optional<std::string> head_target(git_repository* worktree) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, worktree, "HEAD") != 0) return std::nullopt;
  environment::ReferencePtr head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const char* target = git_reference_symbolic_target(head.get());
  if (!target) return std::nullopt;
  return std::string(target);
}

}  // namespace vornelith::ruzorivuv::sync_worktree

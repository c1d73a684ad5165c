#pragma once
// WorktreeManager: the local branches and linked worktrees of a project repository. Failures of
// the library pass through as Error::libgit2 with libgit2's own message.

#include <string>
#include <vector>

#include "environment/git2.hpp"

namespace vornelith::environment {

class WorktreeManager {
 public:
  // Opens the repository at exactly `path` (no search upward).
  static WorktreeManager open(const std::string& path);

  // Local branch names in the library's order; names that are not UTF-8 are left out.
  std::vector<std::string> list_branches() const;
  // Creates branch `new_branch` at the commit of local branch `source`; never replaces a branch.
  void create_branch_at(const std::string& source, const std::string& new_branch) const;
  // Without force the checked-out branch is refused.
  void delete_branch(const std::string& branch, bool force) const;
  // Removes a linked worktree and its directory; a locked one only with force.
  void remove_worktree(const std::string& name, bool force) const;

  git_repository* repo() const { return repo_.get(); }

 private:
  explicit WorktreeManager(RepoPtr repo) : repo_(std::move(repo)) {}
  RepoPtr repo_;
};

}  // namespace vornelith::environment

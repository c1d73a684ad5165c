#pragma once
// Steps shared by session and review worktrees (not part of the module's public surface).

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree::steps {

// Opens the store's bare repository; OpenBareRepo on failure.
store_git::RepoPtr open_bare(const std::filesystem::path& bare_repo);

// The symbolic target of a repository's HEAD; nullopt when HEAD is missing or detached.
std::optional<std::string> head_symbolic_target(git_repository* repo);

// Points HEAD at the ref (symbolic, forced); Git `op` on failure.
void attach_head(git_repository* repo, std::string_view sid, const std::string& target, const char* reflog,
                 std::string_view op);

// The worktree named by the short id in the bare repository; null when there is none.
environment::WorktreePtr lookup_worktree(git_repository* bare, std::string_view sid);

// Labels of the add step, which differ between session and review worktrees.
struct AddLabels {
  std::string_view create_branch;    // "create temp worktree branch"
  std::string_view find_branch;      // "find_reference (temp branch)"
  std::string_view open_worktree;    // "open_from_worktree"
  std::string_view attach_head;      // "reference_symbolic (HEAD -> line ref)"
  const char* attach_reflog;         // "ruzorivuv: attach HEAD to line ref"
  std::string_view drop_warning;     // "ruzorivuv worktree: failed to drop temp branch {}: {}"
};

// Adds the worktree <name sid, path W> on the temporary branch made at `commit`, then points its
// HEAD at `head_target` and deletes the branch. Returns the new worktree's repository.
store_git::RepoPtr add_on_temp_branch(git_repository* bare, std::string_view sid, const std::filesystem::path& w,
                                      const git_commit* commit, const std::string& head_target,
                                      const AddLabels& labels);

}  // namespace vornelith::ruzorivuv::worktree::steps

#pragma once
// The local ref writes of the sync operations: each is a sync point, runs under a write intent
// naming its lock file, and is tried once more after removing what killed runs left when a lock
// file blocks it; locked_write gives any other write of the store (a checkpoint's) the same. Each
// returns 0 or libgit2's rc.

#include <git2.h>

#include <filesystem>
#include <functional>
#include <string>

namespace vornelith::ruzorivuv::sync_write {

// Creates or force-moves a ref of the repository (a bare store).
int set_ref(git_repository* repo, const std::string& name, const git_oid& id, const char* log);
// Moves a ref only from `expected` (nullptr: creates it only where there is none); GIT_EMODIFIED
// or GIT_EEXISTS when it stands elsewhere.
int set_ref_matching(git_repository* repo, const std::string& name, const git_oid& id, const git_oid* expected,
                     const char* log);
// Points a symbolic ref of a linked worktree (its HEAD) at `target`; `bare` is the store.
int set_symbolic(git_repository* bare, git_repository* worktree, const std::string& name, const std::string& target,
                 const char* log);
// Deletes a ref; GIT_ENOTFOUND when there is none.
int delete_ref(git_repository* repo, const std::string& name);

// Runs `write`, a libgit2 call that may take the lock file `lock` (an index's or a ref's, inside
// the git directories of `repo`, a store or one of its worktrees) and returns its rc, under a write
// intent naming that lock, and once more after removing what killed runs left when a lock file
// blocks it. No sync point: for writes outside the sync flows (a checkpoint's).
int locked_write(git_repository* repo, const std::filesystem::path& lock, const std::function<int()>& write);
// The lock file of the loose ref `name` of `repo` (HEAD is a worktree's own).
std::filesystem::path ref_lock_file(git_repository* repo, const std::string& name);

}  // namespace vornelith::ruzorivuv::sync_write

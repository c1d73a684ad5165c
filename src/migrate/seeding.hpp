#pragma once
// Rebuilding a legacy checkpoint's files in a scratch directory: the tree of the commit its chain
// starts from is written out (seeding), then the workspace deltas of the chain are replayed on top,
// oldest first, each file operation in order. The directory belongs to the caller, which snapshots
// it (git_tree.hpp) and discards it. Synchronous, no state between calls; nothing is rolled back
// when a step fails. Failures are vornelith::Error (io, git, libgit2, internal).

#include <git2.h>

#include <filesystem>
#include <string_view>

#include "environment/workspace.hpp"

namespace vornelith::migrate {

// Where the legacy application kept a session's live working directory: the base directory,
// "workspaces", the session id. Touches nothing.
std::filesystem::path workspace_path(const std::filesystem::path& base, std::string_view session_id);

// Writes the bytes to `target` through target + ".__vornelith_tmp__" (shortened name first when
// that would not fit the file system's name limit), renamed over the target in one step; missing
// parents are created (0777 before the umask). The target gets a new file's mode (0666 before the
// umask), also when it replaces a file of another mode. No fsync: the directories are scratch.
// Error::io; a temporary file is not left behind.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Writes the tree of commit `commit_id` (40 hexadecimal digits) of the repository at `repo_path`
// into `destination`: files of the tree replace files of the same path, nothing else is removed.
// Mode 100755 gives exactly 0755, a symbolic link is made as a link, a submodule is skipped with a
// warning. Errors: libgit2 (open), git "invalid oid {id}: …", "find commit {id}: …", "tree for
// {id}: …", then extract_tree_to_directory's.
void seed_from_oid(const std::filesystem::path& destination, const std::filesystem::path& repo_path,
                   std::string_view commit_id);

// The same for an open repository and a tree; an entry name that is not UTF-8, ".", ".." or holds
// "/" fails with Error::internal "Invalid tree entry name". The first failure ends it.
void extract_tree_to_directory(git_repository* repo, const git_tree* tree, const std::filesystem::path& destination);

// Replays the delta's operations onto `workspace`, in order; the first failure ends it. Every
// path is resolved beneath the workspace without following a symbolic link on the way: an
// absolute path, a ".." or empty component or a NUL byte is refused (Error::internal) and a link
// among the directories fails (Error::io), both before anything of that operation is written or
// removed. Add and Modify write a new file's mode, exactly 0755 when `executable`; a Modify of a
// symbolic link writes the link's new target. Modify with a patch goes through
// semantic_merge::apply_patch_resilient. Delete removes the leaf itself (a link, even a dangling
// one, not its target) and then the directories left empty, never the workspace itself.
void apply_delta(const std::filesystem::path& workspace, const environment::workspace::WorkspaceDelta& delta);

}  // namespace vornelith::migrate

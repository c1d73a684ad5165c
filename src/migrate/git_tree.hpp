#pragma once
// A directory on disk as a git tree of a bare repository, without a working repository or an
// on-disk index: the directory is walked into an in-memory index (files, executables and
// symbolic links; every ".git" and ".vorn" entry skipped at any depth; empty directories, pipes,
// sockets and devices left out), the submodule entries of a base commit are added on top
// (replacing whatever the walk put at or under their paths), and the index is written as a tree.
// Paths and link targets keep their raw bytes, so two names that differ only in invalid UTF-8
// never merge; lossy text appears only in messages. Failures are vornelith::Error (io, libgit2);
// blobs written before a failure stay unreferenced.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::migrate {

// The tree of `directory`, written into `repo` with its blobs. A base commit that cannot be
// loaded (absent, or no tree) only means no submodule entries.
git_oid snapshot_directory_to_tree(git_repository* repo, const std::filesystem::path& directory,
                                   const std::optional<git_oid>& base_commit);

// Adds every regular file and symbolic link under `directory` to `index`, paths relative to
// `root` (which `directory` lies in): mode 100755 when any execute bit is set, else 100644, and
// 120000 with the link's target as its blob.
void walk_for_index(git_repository* repo, git_index* index, const std::filesystem::path& root,
                    const std::filesystem::path& directory);

// An index entry at stage 0 with only path, mode, id and size set (times, device, inode, owner
// and flags 0). `path` must outlive the entry's use.
git_index_entry make_index_entry(const std::string& path, const git_oid& id, uint32_t mode, uint32_t size);

// Adds every gitlink (160000) of `tree` and its subtrees to `index`, under `prefix` ("" at the
// top); a subtree that cannot be loaded is passed over.
void copy_gitlinks_into_index(git_repository* repo, git_index* index, const git_tree* tree, std::string_view prefix);

}  // namespace vornelith::migrate

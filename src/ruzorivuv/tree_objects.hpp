#pragma once
// Every tree the program writes for a session (a checkpoint, a WIP save, a merge checkpoint, a base
// update) stands on the store's objects alone: an entry whose object the store lacks (a sandboxed
// agent can stage a blob that lay only in a directory of its own, or that `keep` refused) would
// leave the store with a broken link, which every later checkpoint, restore and push then meets.

#include <git2.h>

#include <optional>
#include <string>

namespace vornelith::ruzorivuv::tree_objects {

// Every entry of `index` (submodule commits aside) whose object the repository's database lacks is
// written again from its worktree file, when that file is there, of the entry's kind, beneath the
// worktree without following a link and within the store's blob limit (the repository's filters
// applied, as staging does); the entry then names what was written. nullopt when every entry
// stands, else "<path>: object <id> is missing from the store ..." for the first that does not.
std::optional<std::string> settle_index(git_repository* repo, git_index* index);

// Every blob and tree of `tree`, at any depth, in the repository's database: nullopt, else the
// same text for the first path whose object is missing.
std::optional<std::string> missing_in_tree(git_repository* repo, const git_oid& tree);

// The same check over only what `tree` holds beyond `checked`, a tree already found whole (an
// earlier result of this check): an entry `checked` holds at the same path with the same id is
// not looked at again, so a tree that changed in a few directories costs those directories.
std::optional<std::string> missing_beyond(git_repository* repo, const git_oid& tree, const git_tree* checked);

}  // namespace vornelith::ruzorivuv::tree_objects

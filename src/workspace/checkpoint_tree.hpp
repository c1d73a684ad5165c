#pragma once
// The tree of a checkpoint, written from the worktree's index straight through the object
// database. libgit2's own index-to-tree write (with strict object creation, which stays on for
// the whole process) reads the header of every object a rebuilt directory names, most of the time
// of a checkpoint of a large worktree. Here every directory is hashed; only the directories that
// the parent commit's tree does not hold already (or the store lacks) are checked and written:
// their entries that the parent's tree does not hold are checked (mode, name, an object of the
// entry's type; a blob this checkpoint wrote is known), those it holds are looked up in the store
// unless an earlier checkpoint found them in the session's directory or the shared history.

#include <git2.h>

#include <vector>

#include "workspace/checkpoints.hpp"

namespace vornelith::workspace {

struct CheckpointTree {
  git_oid id{};
  // Entries whose object the store lacks: nothing was written; they need writing again first.
  std::vector<const git_index_entry*> missing;
};

// The id of the index's tree, every tree object of it in the repository's object database.
// `parent` is the tree of the commit the checkpoint builds on, or null; `written` the blobs this
// checkpoint wrote. Throws an internal Error "ruzorivuv index write_tree failed: {}" when the
// index has conflicts, an entry with an invalid mode, name or object, or a write fails.
CheckpointTree write_checkpoint_tree(git_repository* repo, git_index* index, const git_tree* parent,
                                     const OidSet& written);

}  // namespace vornelith::workspace

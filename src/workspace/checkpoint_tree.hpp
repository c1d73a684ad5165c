#pragma once
// The tree of a checkpoint, written from the worktree's index straight through the object
// database. libgit2's own index-to-tree write (with strict object creation, which stays on for
// the whole process) reads the header of every object a rebuilt directory names, most of the time
// of a checkpoint of a large worktree. Here every directory is hashed; only the directories that
// the parent commit's tree does not hold already are written, and only their entries that the
// parent's tree does not hold are checked (mode, name, an object of the entry's type).

#include <git2.h>

namespace vornelith::workspace {

// The id of the index's tree, every tree object of it in the repository's object database.
// `parent` is the tree of the commit the checkpoint builds on, or null. Throws an internal Error
// "ruzorivuv index write_tree failed: {}" when the index has conflicts, an entry with an invalid
// mode, name or object, or a write fails.
git_oid write_checkpoint_tree(git_repository* repo, git_index* index, const git_tree* parent);

}  // namespace vornelith::workspace

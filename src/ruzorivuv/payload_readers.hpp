#pragma once
// Reads payloads back: the payload commit of a checkpoint, its complete payload tree (its own tree
// laid over the complete tree of its first parent, down the chain), and one reader per kind of
// runtime data. A checkpoint without a payload may carry the same files in its own tree under
// ".vorn/" (the legacy location); every reader falls back to it. Readers change nothing.
//
// Results are optional where finding nothing stored is an ordinary outcome; repository, file and
// decoding failures are VornError.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/git2.hpp"
#include "ruzorivuv/state_dir.hpp"

namespace vornelith::ruzorivuv::vorn {

using environment::CommitPtr;
using environment::TreePtr;

// (ordinal, content as stored), ascending by ordinal (stable).
using ChunkList = std::vector<std::pair<uint32_t, std::string>>;

// ----- building blocks ------------------------------------------------------------------------

std::optional<std::string> blob_at_path(git_repository* repo, const git_tree* tree, std::string_view path);
// Null when the path has no entry or is not a tree.
TreePtr tree_at_path(git_repository* repo, const git_tree* tree, std::string_view path);
// The commit the checkpoint's payload ref peels to; null when there is no such ref. A ref that
// cannot be read or does not peel to a commit is an error ("peel payload ref"). `repo` is the
// payload repository (`open_payload_repository`), as for every payload object below; the readers
// that take a store or a worktree open it themselves.
CommitPtr payload_commit_for_commit(git_repository* repo, std::string_view sid, const git_oid& checkpoint);
// The complete payload tree; null when there is none. Computed in memory with tree builders
// (blobs are reused, nothing is checked out) and remembered per payload commit, in memory and in
// a record beside the repository's objects, so reading from a long line of checkpoints costs no
// more than from a short one, also in a program started afresh.
TreePtr complete_payload_tree_for_payload_commit(git_repository* repo, const git_commit* payload_commit);
// Forgets the complete trees remembered in memory, as a fresh start does (for benchmarks and
// tests); the records in the repository stay.
void clear_complete_tree_cache();

// Writes the tree's files into the directory (created). Every entry name of the tree is checked
// first: a tree with an unsafe name writes nothing.
void checkout_tree_to_dir(git_repository* repo, const git_tree* tree, const stdfs::path& dir);
// The same, but a history directory of the tree replaces the directory of that name whole.
void overlay_tree_to_dir(git_repository* repo, const git_tree* tree, const stdfs::path& dir);

std::optional<std::string> jsonl_chunks_for_dir(const stdfs::path& dir);
std::optional<std::string> jsonl_chunks_for_tree_at(git_repository* repo, const git_tree* tree, std::string_view path);
ChunkList recording_chunks_for_tree_at(git_repository* repo, const git_tree* tree, std::string_view path);
// The chunks of the sub-tree whose names the parent's sub-tree does not hold.
ChunkList recording_chunks_delta_for_tree(git_repository* repo, const git_tree* tree, const git_tree* parent_tree,
                                          std::string_view path);

// Rebuilds one asciicast text from chunks and a live tail: the first header is kept, later header
// lines are dropped.
std::optional<std::string> assemble_recording(const ChunkList& chunks, std::string_view live_tail);

// ----- readers --------------------------------------------------------------------------------

std::optional<std::string> scrollback_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                 const git_oid& checkpoint);
std::optional<std::string> terminal_history_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                       const git_oid& checkpoint);
std::optional<std::string> terminal_history_for_commit_inner(git_repository* repo, std::string_view sid,
                                                             const git_commit* checkpoint,
                                                             const git_tree* checkpoint_tree);
std::optional<std::string> agent_history_for_worktree(const stdfs::path& worktree);
std::optional<std::string> agent_history_for_commit_inner(git_repository* repo, std::string_view sid,
                                                          const git_commit* checkpoint,
                                                          const git_tree* checkpoint_tree);
std::optional<std::string> recording_asciicast_for_commit(const stdfs::path& bare_repo, std::string_view sid,
                                                          const git_oid& checkpoint, std::string_view live_tail);
std::optional<std::string> recording_asciicast_for_commit_inner(git_repository* repo, std::string_view sid,
                                                                const git_commit* checkpoint,
                                                                const git_tree* checkpoint_tree,
                                                                std::string_view live_tail);
std::optional<std::string> recording_asciicast_for_worktree(const stdfs::path& worktree, std::string_view live_tail);
// The recording chunks that this checkpoint added over its first parent.
ChunkList recording_chunks_delta_for_commit(git_repository* repo, std::string_view sid, const git_commit* checkpoint);

}  // namespace vornelith::ruzorivuv::vorn

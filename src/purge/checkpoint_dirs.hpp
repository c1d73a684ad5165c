#pragma once
// Legacy checkpoint artifact directories on disk: where a row's directory is, whether it is safe
// to remove, how big it is, and its removal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace vornelith::purge {

// The bytes below `dir`: file lengths, a symbolic link's own length (never followed), directories
// adding nothing. Walked with an explicit stack; what can't be listed or read is skipped.
uint64_t dir_size(const std::filesystem::path& dir);

// The artifact directory of a checkpoint: the manifest's parent directory as stored (relative to
// the working directory when relative); only when the manifest path has no parent at all (empty,
// or a root alone) the checkpoints directory / session id / checkpoint id. A bare file name gives
// the empty path, which names nothing.
std::filesystem::path checkpoint_dir_for(const std::string& manifest_path, const std::string& session_id,
                                         const std::string& checkpoint_id,
                                         const std::filesystem::path& checkpoints_dir);

// True when `dir` lies strictly inside `root` (a canonical path), both as named (its parent's real
// place joined with its own name) and as the place it finally leads to. A stored path can name
// anything on the file system; only the checkpoints directory's contents are ours to delete.
bool lies_inside(const std::filesystem::path& dir, const std::filesystem::path& root);

// Removes a directory with everything in it; a symbolic link is removed itself, never followed.
// Anything else (a regular file) is not a directory and is left, failing with ENOTDIR.
void remove_tree(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace vornelith::purge

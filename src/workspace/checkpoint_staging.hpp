#pragma once
// Staging a session worktree for a checkpoint as `git add -A` does: changed and new files added,
// deleted ones removed, ignored ones left out, a repository nested in the worktree taken as its
// commit. The index's stat data says which tracked files changed; the worktree's directories are
// read once (in parallel) for the rest, no ignored directory entered. Every directory is opened
// beneath the worktree following no link, every file read once through a descriptor opened there,
// and its blob hashed from the bytes that read gave: a file that grows meanwhile yields what was
// read, a link is never followed, and a file over the blob limit is refused from its `stat`
// without being read.

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_service.hpp"
#include "workspace/checkpoints.hpp"

namespace vornelith::workspace {

// A directory nested deeper than this below the worktree is refused, by name
// (environment::nested_too_deep_text), as the git service's walks refuse it.
inline constexpr size_t kMaxStagedDirectoryDepth = environment::kMaxDirectoryDepth;

struct StagedWorktree {
  // The blobs this staging wrote from files it read (each at most the blob limit).
  OidSet written;
  // Repositories nested in the worktree whose HEAD names no commit (none made yet, or files that
  // cannot be read) and that the index held no commit for: left out of the checkpoint, for the
  // session's log.
  std::vector<std::string> left_out;
};

// Stages the worktree of `repo` into `index` (not written). Throws Error: invalid_operation naming
// the files over the blob limit ("Cannot save checkpoint because it contains file(s) larger than
// the 100 MiB Git provider limit: ...") or the directory nested too deep; internal naming the path
// and the cause for a file that cannot be read or a blob that cannot be written.
// `through_repository`: every blob is written through `repo`'s own object database (a step under
// a session's walls, whose database writes to the session's own directory or to memory), never
// straight into the store's object directory.
StagedWorktree stage_worktree(git_repository* repo, git_index* index, const std::filesystem::path& worktree,
                              bool through_repository = false);

}  // namespace vornelith::workspace

#pragma once
// Writes the payload commit of a checkpoint from its session-state directory and points the
// payload ref at it; copies payload refs when checkpoints are rewritten or sessions forked.

#include <git2.h>

#include <filesystem>
#include <string_view>

#include "ruzorivuv/state_dir.hpp"

namespace vornelith::ruzorivuv::vorn {

// The payload commit: the state directory laid over the complete payload tree of the first
// parent's payload (in memory; unchanged blobs are reused), parents the payload commits of the
// checkpoint's parents that have one, message "Vornelith payload for <checkpoint>\n". `repo` is
// the store (or a worktree of it), which holds the checkpoint; the payload goes into the store's
// payload repository. The copies below take the store as well.
git_oid write_payload_ref_from_state_dir(git_repository* repo, const stdfs::path& state_dir, std::string_view sid,
                                         const git_oid& checkpoint);
git_oid write_payload_ref_for_commit(const stdfs::path& worktree, std::string_view sid, const git_oid& checkpoint);

// Points the new checkpoint's payload ref at the old checkpoint's payload commit (when it has a
// direct one).
void copy_payload_refs_for_rewrite(git_repository* repo, std::string_view sid, const git_oid& old_checkpoint,
                                   const git_oid& new_checkpoint);
// Gives the target session a payload ref for the checkpoint pointing at the source session's
// payload commit; false when the source has no direct payload ref for it.
bool copy_payload_ref_between_sessions(git_repository* repo, std::string_view source_sid,
                                       std::string_view target_sid, const git_oid& checkpoint);

}  // namespace vornelith::ruzorivuv::vorn

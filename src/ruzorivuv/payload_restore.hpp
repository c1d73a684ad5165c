#pragma once
// Moves payloads into a session-state directory: a restore replaces the whole directory with a
// checkpoint's complete payload tree (built beside it, then swapped in under the directory's
// lock, so a failure part-way leaves it as it was); hydration adds only the files it lacks.

#include <git2.h>

#include <filesystem>
#include <string_view>

#include "ruzorivuv/state_dir.hpp"

namespace vornelith::ruzorivuv::vorn {

// True when the directory now holds the checkpoint's complete payload tree; false when the
// checkpoint has no payload and the directory was removed (or was already missing).
bool restore_payload_to_local_state(const stdfs::path& worktree, const stdfs::path& bare_repo, std::string_view sid,
                                    const git_oid& checkpoint);
// Copies into the session-state directory the payload files it does not have yet.
void restore_missing_payload_to_local_state(const stdfs::path& worktree, const stdfs::path& bare_repo,
                                            std::string_view sid, const git_oid& checkpoint);

// Copies the source's regular files that the destination lacks, recursively.
void copy_missing_payload_entries(const stdfs::path& source, const stdfs::path& destination);
// Copies every regular file of the source over the destination, recursively; a history directory
// of the source replaces the destination's whole.
void copy_payload_entries_overwriting(const stdfs::path& source, const stdfs::path& destination);

// "<name>.restore-backup-<seconds>" beside the directory, or with "-1" .. "-99" when taken, else
// "-overflow".
stdfs::path unique_session_state_backup_path(const stdfs::path& state_dir);

}  // namespace vornelith::ruzorivuv::vorn

#pragma once
// Session worktrees: <home>/w/<sid>, a linked worktree of the project's bare repository whose
// HEAD is a symbolic ref to one of the session's lines, with the session-state directory holding
// the payload of the line's tip. Materializing is idempotent and self-healing: a healthy worktree
// is reused untouched, a worktree on the published ref is put back on a line, anything that
// cannot be trusted is moved aside (when it holds anything) or removed and built again, and
// leftovers of interrupted runs are cleared. Callers keep two materializations of one session
// apart (the worktree lock map).

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ruzorivuv/worktree_error.hpp"

namespace vornelith::ruzorivuv::worktree {

// The worktree's path. The line id decides the line only when the worktree is built.
std::filesystem::path materialize_session_worktree(const std::filesystem::path& bare_repo,
                                                   const std::filesystem::path& home, std::string_view sid,
                                                   const std::optional<std::string>& line_id = std::nullopt);

// Removes the worktree (uncommitted work in it included), its administration entry and any
// temporary branch; the session's refs stay.
void cleanup_session_worktree(const std::filesystem::path& bare_repo, const std::filesystem::path& home,
                              std::string_view sid);

// Deletes the temporary branch of an interrupted add; failures are only logged.
void drop_orphan_temp_branch(git_repository* bare, std::string_view sid);

// Removes a stale worktree directory that holds nothing (or only ".git"); anything else is moved
// aside to <sid>.stale-<secs>, -<secs>-<n> (n 1..99) or -<secs>-overflow beside it.
void remove_or_quarantine_stale_worktree(const std::filesystem::path& dir, std::string_view sid);
// The same at a given time in seconds since the epoch (for tests).
void remove_or_quarantine_stale_worktree(const std::filesystem::path& dir, std::string_view sid, int64_t now_secs);
// The first quarantine name free in `parent`.
std::filesystem::path quarantine_path(const std::filesystem::path& parent, std::string_view sid, int64_t now_secs);

// The store's administration entry of the worktree `name`, below its repository: a store that is
// a checkout keeps it in its `.git`, not beside the checkout.
std::filesystem::path admin_entry(git_repository* bare, std::string_view name);

// Removes the store's administration entries (beside admin_entry's) whose HEAD is this session's
// temporary branch; the number removed.
size_t remove_stale_temp_branch_admin_entries(git_repository* bare, std::string_view sid);

// Copies into the worktree's session-state directory the payload files of the checkpoint that
// it lacks (nothing when the checkpoint has no payload).
void hydrate_missing_payload_to_local_state(const std::filesystem::path& bare_repo,
                                            const std::filesystem::path& worktree, std::string_view sid,
                                            const git_oid& checkpoint);

}  // namespace vornelith::ruzorivuv::worktree

#pragma once
// Brings a legacy session's live state into its new session: the worktree on the line of the
// legacy current checkpoint, the legacy live working directory laid over it, the Claude Code
// conversation seeded for the new worktree, and the live tape and line history copied to the new
// session's names. Legacy files are only read, never moved, changed or removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "migrate/codex_history.hpp"

namespace vornelith::migrate {

// The session's live state carried into its worktree; the number of workspace paths the overlay
// changed. Without a live working directory nothing at all is done (0). The worktree goes on the
// line of the current checkpoint (made at its migrated commit when missing), else on the line at
// the session's current commit (the first id in byte order), else on the line the store chooses.
// Throws MigrateError, the overlay's filesystem_error, and the called steps' own errors.
uint64_t replay_legacy_live_workspace(const std::string& legacy_session_id, const std::string& short_sid,
                                      const std::filesystem::path& bare_repo, const std::filesystem::path& store_home,
                                      const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& agent_type,
                                      const MigratedCliSession& cli_session,
                                      const std::optional<std::string>& current_checkpoint_id);

// For "claude-code" with both ids: the legacy conversation of the live directory, rewritten for
// the target id and the worktree, written where Claude Code looks for it in the worktree. A
// missing or empty legacy file, or no home directory, seeds nothing.
void seed_live_agent_native_history(const std::filesystem::path& live_dir, const std::filesystem::path& worktree,
                                    const std::optional<std::string>& agent_type,
                                    const MigratedCliSession& cli_session);

// Copies the file (contents and permission bits) when it exists; a missing source is success.
// MigrateError "create {dir}: {cause}", "copy live stream {source} -> {destination}: {cause}".
void copy_legacy_live_stream(const std::filesystem::path& source, const std::filesystem::path& destination);

// The live tape, then the line history, from the legacy session's names to the short id's, in
// the same recordings and scrollback directories of the data directory.
void relocate_live_terminal_streams(const std::string& legacy_session_id, const std::string& short_sid,
                                    const std::filesystem::path& data_dir);

}  // namespace vornelith::migrate

#pragma once
// Brings a legacy session's live state into its new session: the worktree on the line of the
// legacy current checkpoint, the legacy live working directory laid over it, the Claude Code
// conversation seeded for the new worktree, and the live tape and line history copied to the new
// session's names. Legacy files are only read, never moved, changed or removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornelith::migrate {

// Copies the file (contents and permission bits) when it exists; a missing source is success.
// MigrateError "create {dir}: {cause}", "copy live stream {source} -> {destination}: {cause}".
void copy_legacy_live_stream(const std::filesystem::path& source, const std::filesystem::path& destination);

// The live tape, then the line history, from the legacy session's names to the short id's, in
// the same recordings and scrollback directories of the data directory.
void relocate_live_terminal_streams(const std::string& legacy_session_id, const std::string& short_sid,
                                    const std::filesystem::path& data_dir);

}  // namespace vornelith::migrate

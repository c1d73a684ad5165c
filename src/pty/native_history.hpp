#pragma once
// The agents' own conversations for checkpoints: read to be stored in a checkpoint (Claude Code's
// conversation file, Codex's rollout, OpenCode's export), cleared when a session goes back to a
// checkpoint, and Codex's header-only seed of an empty session state. Failures are short texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "pty/opencode_sessions.hpp"

namespace vornelith::pty {

class NativeHistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sandboxed session's conversations lie in its own settings directory (`own_dir`: Claude Code's
// projects/ and Codex's sessions/ there), an unsandboxed one's in the user's stores. Each file is
// read and removed beneath its store with no link followed: a link found there is left alone.

// A conversation to store: Claude Code's or Codex's file, opened beneath its store to be read in
// parts (a conversation can outgrow any read's bound), or OpenCode's export as bytes.
struct NativeHistory {
  std::filesystem::path path;  // the file; empty for an export
  fs::UniqueFd file{-1};       // open, or -1 for an export
  uint64_t size = 0;           // the file's when it was opened
  std::string bytes;           // the export
};

// How long a checkpoint waits for OpenCode's export of the conversation. The user waits on the
// checkpoint meanwhile, and an export is one start of opencode and one read of its store, a
// second or two: ten seconds leave it several times that on a busy machine. One that takes longer
// (a hung one) is ended with everything it started and the checkpoint is taken without it. A
// restore, which cannot go on without it, waits as long as any run of OpenCode.
inline constexpr std::chrono::seconds kHistoryExportLimit{10};

// The conversation, or nothing to store (none, or an empty one); throws NativeHistoryError.
// OpenCode's export runs as `runner` says (the session's executable, confined for a sandboxed
// session), for `export_limit` at most.
std::optional<NativeHistory> native_agent_history_for_checkpoint(std::string_view agent_type,
                                                               std::string_view conversation_id,
                                                               const std::filesystem::path& cwd,
                                                               const opencode::Runner& runner = {},
                                                               const std::optional<std::filesystem::path>& own_dir = {},
                                                               std::chrono::seconds export_limit = kHistoryExportLimit);
// Codex only: the header lines of the conversation's rollout; nothing on any failure.
std::optional<std::string> empty_session_state_bootstrap(std::string_view agent_type, std::string_view conversation_id,
                                                         const std::optional<std::filesystem::path>& own_dir = {});
// Nothing on success, else the error text.
std::optional<std::string> clear_native_agent_history(std::string_view agent_type, std::string_view conversation_id,
                                                      const std::filesystem::path& cwd,
                                                      const opencode::Runner& runner = {},
                                                      const std::optional<std::filesystem::path>& own_dir = {});

// The bytes; nothing for a missing or empty file; throws std::system_error on another read error.
std::optional<std::string> read_optional_nonempty_file(const std::filesystem::path& path);
// Removes `rel` beneath `root` (a link itself, never what it names); nothing when removed or
// absent, else "remove {path}: {error}".
std::optional<std::string> remove_beneath(const std::filesystem::path& root, const std::string& rel);
// Nothing when removed or absent, else "remove {path}: {error}".
std::optional<std::string> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace vornelith::pty

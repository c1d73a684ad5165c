#pragma once
// Putting a session's Codex rollout in place before the agent starts, and listing the thread in
// Codex's own thread database ("state_5.sqlite" in the Codex home) so that Codex resumes it. The
// database belongs to Codex: it is never created here, and the row written is the one Codex reads.
//
// These run on the spawn's blocking task; failures throw CodexStorageError with a short text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pty/codex_rollouts.hpp"

namespace vornelith::pty {

// The file name of Codex's thread database in the Codex home.
inline constexpr const char* kCodexThreadDatabase = "state_5.sqlite";

// What the "threads" row is built from, with defaults and constants applied. Lives for one write.
struct CodexThreadMetadata {
  std::string source;
  std::string model_provider;
  std::string title;
  std::string sandbox_policy;
  std::string approval_mode;
  std::string cli_version;
  std::string first_user_message;
  std::string memory_mode;
  std::string thread_source;
  std::string preview;
  std::string model;
  std::string reasoning_effort;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t has_user_event = 0;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
};

// How a thread is registered beyond the spawn's own way (the migration tool registers the
// conversations it carries over under their session's title, and must know when a stale tool
// list stays behind).
struct CodexThreadOptions {
  // The thread's title: used trimmed of white space when that leaves text; the preview stays the
  // first user message when there is one.
  std::optional<std::string> title;
  // A header whose payload has no "timestamp" is dated by the line's own "timestamp".
  bool line_timestamp_fallback = true;
  // A failed clearing of the thread's "thread_dynamic_tools" rows fails the registration; by
  // default it is logged and passed over.
  bool require_dynamic_tools_cleared = false;
  // The rollout's bytes as the caller read them (beneath the store): the path is then not read.
  std::optional<std::string_view> bytes;
};

// Reads the rollout's header values and first user message; `fallback_title` titles a thread
// without either.
CodexThreadMetadata codex_rollout_thread_metadata(const std::filesystem::path& rollout,
                                                  std::string_view fallback_title,
                                                  const CodexThreadOptions& options = {});

// Writes the thread's "threads" row (INSERT OR REPLACE) and clears its "thread_dynamic_tools" rows
// in the database at `database`, which must exist.
void upsert_codex_thread_for_rollout_at(std::string_view thread_id, const std::filesystem::path& rollout,
                                        const std::filesystem::path& cwd, const std::filesystem::path& database,
                                        const CodexThreadOptions& options = {});

// The same in the Codex home's thread database; nothing to do without a Codex home or database.
void upsert_codex_thread_for_rollout(std::string_view thread_id, const std::filesystem::path& rollout,
                                     const std::filesystem::path& cwd, const CodexThreadOptions& options = {});

// Leaves a usable existing rollout of the thread in place (repairing unusable base instructions),
// or writes `rollout_bytes` as a new rollout in today's directory, then indexes the thread. The
// Codex home is `own_dir` (a sandboxed session's own) when given, else the user's; every rollout
// is read and written beneath it with no link followed (one found is left alone), and a database
// that is not a regular file is not opened.
void write_codex_history_for_spawn(std::string_view thread_id, const std::filesystem::path& cwd,
                                   std::string_view rollout_bytes,
                                   const std::optional<std::filesystem::path>& own_dir = {});

}  // namespace vornelith::pty

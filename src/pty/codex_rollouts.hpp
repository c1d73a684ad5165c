#pragma once
// Codex rollouts: the JSON Lines files in which Codex keeps each conversation (a "thread") under its
// home directory. This is what the system knows of them: where they lie and how they are named,
// how the rollout of a thread is found, which lines form its header, when an existing rollout may
// stay in place, how a stored rollout is adapted to a session before it is put back, and how an
// empty one is made. Codex reads what is written here, so the layout and keys are fixed by Codex.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/time.hpp"

namespace vornelith::pty {

// Rollout lines keep the key order they were read in.
using CodexJson = nlohmann::ordered_json;

// A failure of the rollout operations; what() is the short text "<action> <path>: <cause>".
class CodexStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace codex_storage {

// $CODEX_HOME when set and not empty, else ~/.codex; nothing without a home directory.
std::optional<std::filesystem::path> codex_home();

}  // namespace codex_storage

// The day directory "sessions/YYYY/MM/DD" (UTC) below the Codex home.
std::filesystem::path codex_rollout_day_dir(const std::filesystem::path& codex_home, SystemTime utc);
// "rollout-YYYY-MM-DDTHH-MM-SS-<thread id>.jsonl" for a rollout created at `utc`.
std::string codex_rollout_file_name(SystemTime utc, std::string_view thread_id);

// The newest regular file below `root` whose name ends with "<thread id>.jsonl" (modification
// time; of equal times the one found first). A missing directory is no error; any other listing
// failure throws CodexStorageError.
std::optional<std::filesystem::path> find_codex_rollout_by_id(const std::filesystem::path& root,
                                                              std::string_view thread_id);

// The "session_meta" and "turn_context" lines, byte for byte, each ending with a line feed.
std::string codex_rollout_header_only(std::string_view rollout);

// True when the rollout holds conversation content or a header Codex can resume this thread from.
bool codex_rollout_can_be_preserved(const std::filesystem::path& rollout, std::string_view thread_id);

// The same over bytes already read.
bool codex_rollout_bytes_can_be_preserved(std::string_view bytes, std::string_view thread_id);

// True when the header payload has no "base_instructions" or one with a non-blank "text".
bool codex_base_instructions_are_usable_or_absent(const CodexJson& payload);

// Removes an unusable "base_instructions" from a header payload; true when it removed one.
bool remove_empty_codex_base_instructions(CodexJson& payload);

// Removes unusable "base_instructions" from the rollout's headers and rewrites the file (atomically)
// when it did; false leaves the file untouched. Throws CodexStorageError.
bool repair_codex_rollout_empty_base_instructions(const std::filesystem::path& rollout);

// The rollout without unusable "base_instructions" in its headers (every line compact), or nothing
// when it had none. Throws CodexStorageError.
std::optional<std::string> codex_rollout_without_empty_base_instructions(std::string_view bytes);

// The stored rollout adapted to a spawn: headers name the thread id and the working directory,
// unusable "base_instructions" go, blank lines are dropped, every line compact. Throws
// CodexStorageError with the JSON library's message.
std::string normalize_codex_history_for_spawn(std::string_view stored, std::string_view thread_id,
                                              const std::filesystem::path& cwd);

// A rollout with a session header and a turn context and no conversation, stamped now (UTC).
std::string empty_codex_history_for_spawn(std::string_view thread_id, const std::filesystem::path& cwd);
std::string empty_codex_history_for_spawn(std::string_view thread_id, const std::filesystem::path& cwd,
                                          SystemTime now);

// The string under `key`, or nothing when `value` is not an object, lacks the key or holds another type.
std::optional<std::string> json_string_value(const CodexJson& value, std::string_view key);

// Blank in the rollout sense: empty or only space, tab, line feed, form feed and carriage return.
bool is_blank_rollout_line(std::string_view line);

// True when the text holds something other than Unicode white space.
bool has_non_whitespace(std::string_view text);
// The text without Unicode white space at either end (text that is not UTF-8 comes back whole).
std::string_view trim_white_space(std::string_view text);

// Removes `key`, moving the object's last member into its place (a swap removal).
bool swap_remove_key(CodexJson& object, std::string_view key);

}  // namespace vornelith::pty

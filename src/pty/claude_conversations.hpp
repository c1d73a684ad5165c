#pragma once
// Claude Code's own conversation files (~/.claude/projects/<encoded cwd>/<id>.jsonl, or below a
// sandboxed session's own settings directory): where they live, and putting a stored conversation
// back for a new spawn, rewritten for the conversation id and working directory the agent now
// starts with. Every read and write of them goes beneath their store, following no link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornelith::pty {

// The working directory as Claude Code names its project directory: every character other than an
// ASCII letter, digit, "-" or "_" becomes one "-" (invalid UTF-8 counts as U+FFFD).
std::string encode_claude_project_dir(const std::filesystem::path& cwd);

// <home>/.claude/projects/<encoded cwd>/<id>.jsonl; none when there is no home directory, or
// when the id is not a plain file name (it comes from session records and must not lead out of
// the projects directory).
std::optional<std::filesystem::path> claude_history_path(const std::filesystem::path& cwd,
                                                         std::string_view conversation_id);
// The same under an explicit home directory (none: no home).
std::optional<std::filesystem::path> claude_history_path(const std::filesystem::path& cwd,
                                                         std::string_view conversation_id,
                                                         const std::optional<std::filesystem::path>& home);

// A conversation file as the program reaches it: a directory it trusts and the path beneath it,
// opened with no link followed (the agent writes everything below `root`).
struct ConversationPlace {
  std::filesystem::path root;
  std::string rel;
  std::filesystem::path path() const { return root / rel; }
};

// The conversation's file: <own dir>/projects/<encoded cwd>/<id>.jsonl for a sandboxed session
// (`own_dir`, its settings directory), else <home>/.claude with projects/<encoded cwd>/<id>.jsonl
// beneath it; none as claude_history_path says.
std::optional<ConversationPlace> claude_history_place(const std::filesystem::path& cwd,
                                                      std::string_view conversation_id,
                                                      const std::optional<std::filesystem::path>& own_dir,
                                                      const std::optional<std::filesystem::path>& home);
std::optional<ConversationPlace> claude_history_place(const std::filesystem::path& cwd,
                                                      std::string_view conversation_id,
                                                      const std::optional<std::filesystem::path>& own_dir);

// What a rewrite does beyond the spawn's own rule. A converted legacy history is rewritten only
// where it names its own conversation, and Codex rollouts carry the id and directory in their
// "session_meta" header too.
struct HistoryRewriteRules {
  // Only "sessionId" texts equal to it change; none: every one.
  std::optional<std::string_view> old_id;
  // An object with "type" "session_meta" and an object "payload": the payload's "id" and "cwd"
  // are set (added at its end when absent).
  bool session_meta_payload = false;
};

// Sets every string "sessionId" to the id and every string "cwd" to the directory, at any depth.
void rewrite_claude_history_value(nlohmann::ordered_json& value, std::string_view conversation_id,
                                  std::string_view cwd, const HistoryRewriteRules& rules = {});

// Whether a stored "cwd" names the spawn's directory: compared by components, so repeated or
// trailing separators and "." do not matter; case and ".." do.
bool claude_history_matches_spawn(std::string_view stored_cwd, const std::filesystem::path& cwd);

// Writes the stored conversation where Claude Code will look for it, unless a file there already
// belongs to this conversation in this directory. Failures are logged, never raised; the
// arguments come back unchanged.
std::vector<std::string> restore_claude_history_for_spawn(const std::vector<std::string>& args,
                                                          std::string_view conversation_id,
                                                          const std::filesystem::path& cwd,
                                                          std::string_view stored);
std::vector<std::string> restore_claude_history_for_spawn(const std::vector<std::string>& args,
                                                          std::string_view conversation_id,
                                                          const std::filesystem::path& cwd,
                                                          std::string_view stored,
                                                          const std::optional<std::filesystem::path>& home);
// The same at a place of its own (a sandboxed session's store).
std::vector<std::string> restore_claude_history_at(const std::vector<std::string>& args,
                                                   std::string_view conversation_id,
                                                   const std::filesystem::path& cwd, std::string_view stored,
                                                   const std::optional<ConversationPlace>& place);

}  // namespace vornelith::pty

#pragma once
// Environment files of a project: the one dotenv grammar of the system (read by the editor and by
// the tool configuration alike) and the two commands' bodies over the stored copy-pattern files.
//
//   auto entries = project_env::parse_env_content("A=1 # note\nB='x y'\n");  // A=1, B=x y
//   std::string text = project_env::merge_env_content(old_text, entries);   // comments kept

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects::project_env {

struct EnvEntry {
  std::string key;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
  static constexpr std::string_view kRecordName = "EnvEntry";
  static constexpr auto fields() {
    return codec::field_list(codec::field("key", &EnvEntry::key), codec::field("value", &EnvEntry::value));
  }
};

// Every variable in file order (a key written twice gives two entries); never fails.
std::vector<EnvEntry> parse_env_content(std::string_view text);

struct ClosingQuote {
  bool found = false;
  size_t end = 0;  // the byte index just past the closing quote
};
// `text` starts with the opening double quote; a backslash makes the next character ordinary.
ClosingQuote find_closing_quote(std::string_view text);

// The inline comment (from the space before its "#") of a line's text after its first "=".
std::optional<std::string> extract_inline_comment(std::string_view raw);

// The written form: empty as nothing, plain text as is, text with a space, "#", a quote or white
// space at either end in double quotes with backslashes doubled and double quotes escaped.
std::string serialize_env_value(std::string_view value);

// `entries` become the complete set of variables of `existing`: comment, blank and "="-less lines
// stay, kept keys keep their line and inline comment, a key's later lines go, new keys are
// appended once (the first entry's value), a later entry wins for an existing line.
std::string merge_env_content(std::string_view existing, const std::vector<EnvEntry>& entries);

// The stored file's variables; none when nothing is stored. "Invalid pattern" before any read.
std::vector<EnvEntry> read_env_file(state::AppState& app, std::string_view project_id, std::string_view pattern);

// Merges `entries` into the stored text, stores it and copies it into the active worktrees; the
// caller announces the change (agent_setup::emit_copy_pattern_file_changed_events).
void write_env_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                    const std::vector<EnvEntry>& entries);

}  // namespace vornelith::projects::project_env

/*
 * Puts a stored conversation history back on disk, as JSON lines, where the agent looks for it
 * when started in a given directory. The working directory and conversation id are first turned
 * into a place, a root directory plus a relative path beneath it. The stored text is then
 * rewritten line by line to carry that id and directory, and written out unless the file there
 * already belongs to the same conversation and directory. Failures to normalize, create or write
 * are logged, and the caller's arguments come back unchanged either way. Nothing is kept between
 * calls except the shared logger.
 */
#include "pty/claude_conversations.hpp"

#include <system_error>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace vornelith::pty {

namespace {

using Json = nlohmann::ordered_json;

auto logger() { return log::get("vornelith::pty"); }

// Vertical tab is not in this set, so a line holding only that counts as content.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The non-blank pieces between line feeds.
std::vector<std::string_view> content_lines(std::string_view bytes) {
  // The pieces are views into `bytes`, so the caller's text must outlive them. "a\n\nb\n" gives
  // "a" and "b".
  std::vector<std::string_view> out;
  size_t start = 0;
  // With start equal to the size, the last pass sees an empty piece, which is dropped as blank;
  // start then goes one past the size and the loop ends.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    bool blank = true;
    for (char c : piece) {
      if (!is_ascii_space(c)) {
        blank = false;
        break;
      }
    }
    if (!blank) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// An unknown home directory becomes "no value", which later means no place and therefore no
// restore, instead of an exception reaching the caller.
std::optional<std::filesystem::path> home_or_none() {
  try {
    return paths::home_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Components of a path with "." and empty ones dropped (a leading "." of a relative path stays,
// as it says where the path starts).
std::vector<std::string> components(const std::filesystem::path& p) {
  // "/a/./b/" gives "/", "a", "b", while "./a" keeps its "." and so differs from "a". ".." is kept
  // as it is, not resolved.
  std::vector<std::string> out;
  bool first = true;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || (s == "." && !(first && p.is_relative()))) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

// All or nothing: one line that fails to parse or dump discards the lines rewritten so far and
// returns the stored text untouched. On success blank lines are gone, each value is compact on its
// own line with its members in their stored order, and the last line ends with a line feed too.
std::string normalize(std::string_view stored, std::string_view conversation_id, std::string_view cwd_text) {
  std::string out;
  try {
    for (std::string_view line : content_lines(stored)) {
      Json value = Json::parse(line);
      rewrite_claude_history_value(value, conversation_id, cwd_text);
      out += value.dump();
      out += '\n';
    }
  } catch (const std::exception& e) {
    logger()->warn("failed to normalize Claude Code history for {}: {}", conversation_id, e.what());
    return std::string(stored);
  }
  return out;
}

// True once a single line names both this conversation and this directory. A file that is missing
// or can't be read counts as not belonging, so the restore goes on to write.
bool file_belongs_to(const ConversationPlace& place, std::string_view conversation_id,
                     const std::filesystem::path& cwd) {
  std::optional<std::string> existing;
  try {
    existing = fs::beneath::Root(place.root).read_regular(place.rel);
  } catch (const std::exception&) {
    return false;
  }
  if (!existing) return false;
  for (std::string_view line : content_lines(*existing)) {
    // Unlike in normalize, a broken line is only skipped here: without exceptions a failed parse
    // yields a discarded value, which is not an object.
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) continue;
    auto sid = value.find("sessionId");
    auto dir = value.find("cwd");
    // Both fields must be strings on the same line; an id on one line and a directory on another
    // prove nothing.
    if (sid == value.end() || dir == value.end() || !sid->is_string() || !dir->is_string()) continue;
    if (sid->get_ref<const std::string&>() == conversation_id &&
        claude_history_matches_spawn(dir->get_ref<const std::string&>(), cwd)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Lossy: "/w/a.b" and "/w/a/b" both become "-w-a-b". Two directories can therefore share a folder,
// which is why file_belongs_to also compares the directory recorded inside the file.
std::string encode_claude_project_dir(const std::filesystem::path& cwd) {
  // The lengths below are taken from the lead byte alone, so the text must be valid UTF-8 or the
  // index could land inside a character.
  std::string text = utf8::to_valid(cwd.string());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "-" per character, whatever its length in bytes (the text is valid UTF-8 here).
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out += '-';
    i += len;
  }
  return out;
}

std::optional<std::filesystem::path> claude_history_path(const std::filesystem::path& cwd,
                                                         std::string_view conversation_id,
                                                         const std::optional<std::filesystem::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  // The id becomes a file name, so a separator or NUL is refused. "." and ".." need no check,
  // since the suffix turns them into ordinary names.
  if (conversation_id.empty() || conversation_id.find('/') != std::string_view::npos ||
      conversation_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return *home / ".claude" / "projects" / encode_claude_project_dir(cwd) /
         (std::string(conversation_id) + ".jsonl");
}

std::optional<std::filesystem::path> claude_history_path(const std::filesystem::path& cwd,
                                                         std::string_view conversation_id) {
  return claude_history_path(cwd, conversation_id, home_or_none());
}

std::optional<ConversationPlace> claude_history_place(const std::filesystem::path& cwd,
                                                      std::string_view conversation_id,
                                                      const std::optional<std::filesystem::path>& own_dir,
                                                      const std::optional<std::filesystem::path>& home) {
  // `own_dir` stands in for the whole ".claude" directory, not for the home, so "projects" lies
  // directly beneath it.
  const std::optional<std::filesystem::path>& base = own_dir ? own_dir : home;
  // Called only for its checks on the base and the id; the path it builds is not used. Its success
  // also guarantees that `home` is set where it is dereferenced below.
  auto path = claude_history_path(cwd, conversation_id, base);
  if (!path) return std::nullopt;
  std::string rel = "projects/" + encode_claude_project_dir(cwd) + "/" + std::string(conversation_id) + ".jsonl";
  if (own_dir) return ConversationPlace{*own_dir, std::move(rel)};
  return ConversationPlace{*home / ".claude", std::move(rel)};
}

std::optional<ConversationPlace> claude_history_place(const std::filesystem::path& cwd,
                                                      std::string_view conversation_id,
                                                      const std::optional<std::filesystem::path>& own_dir) {
  // The home directory is not looked up when the agent has its own directory.
  return claude_history_place(cwd, conversation_id, own_dir, own_dir ? std::nullopt : home_or_none());
}

// Walks the value at every depth and changes it in place. Only string fields that already exist
// are replaced, apart from the session_meta payload, where "id" and "cwd" are set even if absent.
void rewrite_claude_history_value(Json& value, std::string_view conversation_id, std::string_view cwd,
                                  const HistoryRewriteRules& rules) {
  if (value.is_array()) {
    for (auto& element : value) rewrite_claude_history_value(element, conversation_id, cwd, rules);
    return;
  }
  if (!value.is_object()) return;
  // With `old_id` given, other conversations' ids stay as they are; "cwd" below is replaced
  // whatever the id.
  if (auto it = value.find("sessionId");
      it != value.end() && it->is_string() && (!rules.old_id || it->get_ref<const std::string&>() == *rules.old_id))
    *it = std::string(conversation_id);
  if (auto it = value.find("cwd"); it != value.end() && it->is_string()) *it = std::string(cwd);
  if (rules.session_meta_payload) {
    auto type = value.find("type");
    auto payload = value.find("payload");
    if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "session_meta" &&
        payload != value.end() && payload->is_object()) {
      (*payload)["id"] = std::string(conversation_id);
      (*payload)["cwd"] = std::string(cwd);
    }
  }
  for (auto& member : value) rewrite_claude_history_value(member, conversation_id, cwd, rules);
}

// Compares component by component, so "/w/a/" matches "/w/a". The file system is not consulted:
// two paths joined by a symbolic link differ.
bool claude_history_matches_spawn(std::string_view stored_cwd, const std::filesystem::path& cwd) {
  return components(std::filesystem::path(std::string(stored_cwd))) == components(cwd);
}

std::vector<std::string> restore_claude_history_for_spawn(const std::vector<std::string>& args,
                                                          std::string_view conversation_id,
                                                          const std::filesystem::path& cwd,
                                                          std::string_view stored,
                                                          const std::optional<std::filesystem::path>& home) {
  return restore_claude_history_at(args, conversation_id, cwd, stored,
                                   claude_history_place(cwd, conversation_id, std::nullopt, home));
}

std::vector<std::string> restore_claude_history_at(const std::vector<std::string>& args,
                                                   std::string_view conversation_id,
                                                   const std::filesystem::path& cwd, std::string_view stored,
                                                   const std::optional<ConversationPlace>& place) {
  // No usable home or an unacceptable id: there is nowhere to write.
  if (!place) return args;
  // Dumping JSON throws on invalid UTF-8, so the directory's text is made valid before it goes
  // into the values.
  const std::string cwd_text = utf8::to_valid(cwd.string());
  const std::string content = normalize(stored, conversation_id, cwd_text);
  // A file that already belongs to this conversation is left alone, so the stored copy never
  // overwrites what it holds.
  if (file_belongs_to(*place, conversation_id, cwd)) return args;

  const std::filesystem::path path = place->path();
  std::optional<fs::beneath::Root> root;
  try {
    std::error_code ec;
    // An existing directory is no error here. The root must be there before it is opened, as the
    // steps after it work relative to it.
    std::filesystem::create_directories(place->root, ec);
    if (ec) throw fs::beneath::Error(ec.value(), "create_dir_all");
    root.emplace(place->root);
    // Beneath the store, through no link the agent may have left on the way.
    root->make_dirs(std::filesystem::path(place->rel).parent_path().string(), 0700);
  } catch (const fs::beneath::Error& e) {
    logger()->warn("failed to create Claude Code history directory {}: {}", path.parent_path().string(),
                   e.code().message());
    logger()->warn("failed to prepare Claude Code history for {} at {}", conversation_id, path.string());
    return args;
  }
  try {
    // The history is readable and writable by its owner only, and its directories are likewise
    // closed to others.
    root->write(place->rel, content, {.mode = 0600, .keep_mode = false, .dir_mode = 0700});
  } catch (const std::exception& e) {
    logger()->warn("failed to restore Claude Code history for {} at {}: {}", conversation_id, place->path().string(),
                   e.what());
    logger()->warn("failed to prepare Claude Code history for {} at {}", conversation_id, place->path().string());
  }
  return args;
}

std::vector<std::string> restore_claude_history_for_spawn(const std::vector<std::string>& args,
                                                          std::string_view conversation_id,
                                                          const std::filesystem::path& cwd,
                                                          std::string_view stored) {
  return restore_claude_history_for_spawn(args, conversation_id, cwd, stored, home_or_none());
}

}  // namespace vornelith::pty

#include "projects/project_env.hpp"

#include <cstdint>
#include <map>
#include <string>

#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "projects/projects.hpp"
#include "file_sync/file_sync.hpp"

namespace vornelith::projects::project_env {

namespace {

// Decodes one UTF-8 character at `i` (invalid bytes count as one non-space character).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  len = 1;
  return 0xFFFD;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t i = 0, keep = 0;
  while (i < s.size()) {
    size_t len = 1;
    const bool space = is_unicode_space(decode_at(s, i, len));
    i += len;
    if (!space) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines at "\n", one "\r" before it dropped; no empty remainder after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string parse_value(std::string_view raw) {
  if (raw.empty()) return {};
  if (raw[0] == '\'') {
    if (raw.size() == 1) return "'";
    size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return std::string(raw);
    return std::string(raw.substr(1, close - 1));
  }
  if (raw[0] == '"') {
    ClosingQuote q = find_closing_quote(raw);
    if (!q.found) return std::string(raw);
    return replace_all(replace_all(raw.substr(1, q.end - 2), "\\\"", "\""), "\\\\", "\\");
  }
  size_t hash = raw.find(" #");
  return std::string(trim_end(hash == std::string_view::npos ? raw : raw.substr(0, hash)));
}

// Why the bytes are not UTF-8 (the first fault), or nothing when they are.
std::optional<std::string> utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t need = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 4;
    bool ok = need < 4 && !(b == 0xC0 || b == 0xC1 || b > 0xF4) && i + need < s.size() + (need ? 0 : 1);
    uint32_t cp = need == 0 ? b : need == 1 ? (b & 0x1Fu) : need == 2 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; ok && k <= need; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (ok && need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (!ok) return "invalid utf-8 sequence at byte index " + std::to_string(i);
    i += need + 1;
  }
  return std::nullopt;
}

std::optional<std::string> comment_from(std::string_view s) {
  size_t at = s.find(" #");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(at));
}

}  // namespace

ClosingQuote find_closing_quote(std::string_view text) {
  size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      if (i + 1 >= text.size()) return {};
      i += 2;
      continue;
    }
    if (text[i] == '"') return {true, i + 1};
    ++i;
  }
  return {};
}

std::optional<std::string> extract_inline_comment(std::string_view raw) {
  std::string_view r = trim_start(raw);
  if (!r.empty() && r[0] == '\'') {
    if (r.size() == 1) return std::nullopt;
    size_t close = r.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return comment_from(r.substr(close + 1));
  }
  if (!r.empty() && r[0] == '"') {
    ClosingQuote q = find_closing_quote(r);
    if (!q.found) return std::nullopt;
    return comment_from(r.substr(q.end));
  }
  // Searched where the value parser looks for it, after the leading blanks: " #" right after "="
  // is the value "#" there, so it is no comment here either.
  return comment_from(r);
}

std::vector<EnvEntry> parse_env_content(std::string_view text) {
  std::vector<EnvEntry> entries;
  for (std::string_view raw_line : split_lines(text)) {
    std::string_view line = trim(raw_line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    entries.push_back({std::string(key), parse_value(trim_start(line.substr(eq + 1)))});
  }
  return entries;
}

std::string serialize_env_value(std::string_view value) {
  // Blanks at either end would be trimmed away when read back unquoted.
  if (value.find_first_of(" #\"'") == std::string_view::npos && trim(value).size() == value.size())
    return std::string(value);
  return "\"" + replace_all(replace_all(value, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

std::string merge_env_content(std::string_view existing, const std::vector<EnvEntry>& entries) {
  std::map<std::string, std::string, std::less<>> wanted;
  for (const EnvEntry& e : entries) wanted[e.key] = e.value;
  std::vector<std::string> out;
  for (std::string_view raw_line : split_lines(existing)) {
    std::string_view line = trim(raw_line);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) {
      out.emplace_back(raw_line);
      continue;
    }
    auto it = wanted.find(trim(line.substr(0, eq)));
    if (it == wanted.end()) continue;  // removed, or an earlier line already took the key
    std::string value = serialize_env_value(it->second);
    auto comment = extract_inline_comment(line.substr(eq + 1));
    // "K= #c" would read back as the value "#c": an empty value keeps its comment quoted.
    if (value.empty() && comment) value = "\"\"";
    out.push_back(it->first + "=" + value + comment.value_or(""));
    wanted.erase(it);
  }
  for (const EnvEntry& e : entries) {
    auto it = wanted.find(e.key);
    if (it == wanted.end()) continue;
    out.push_back(e.key + "=" + serialize_env_value(e.value));
    wanted.erase(it);
  }
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

std::vector<EnvEntry> read_env_file(state::AppState& app, std::string_view project_id, std::string_view pattern) {
  db::Database database = app.database();
  check_copy_pattern(pattern);
  auto stored = db::get_copy_pattern_file(database, project_id, pattern);
  if (!stored) return {};
  const std::string_view text(reinterpret_cast<const char*>(stored->content.data()), stored->content.size());
  if (auto fault = utf8_fault(text))
    throw Error::internal("File " + std::string(pattern) + " is not valid UTF-8: " + *fault);
  return parse_env_content(text);
}

void write_env_file(state::AppState& app, std::string_view project_id, std::string_view pattern,
                    const std::vector<EnvEntry>& entries) {
  db::Database database = app.database();
  check_copy_pattern(pattern);
  std::string existing;
  if (auto stored = db::get_copy_pattern_file(database, project_id, pattern)) {
    existing.assign(reinterpret_cast<const char*>(stored->content.data()), stored->content.size());
    if (utf8_fault(existing)) existing.clear();  // such a content is replaced whole
  }
  const std::string text = merge_env_content(existing, entries);
  db::upsert_copy_pattern_file(database, project_id, pattern, db::Blob(text.begin(), text.end()));
  file_sync::sync_db_content_to_worktrees(database, project_id, pattern, text, app.data_dir, std::nullopt);
}

}  // namespace vornelith::projects::project_env

#include "pty/codex_rollouts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace vornelith::pty {

namespace stdfs = std::filesystem;

namespace {

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

std::tm utc_fields(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// Whole-second RFC 3339 in UTC with "Z", the stamp Codex writes.
std::string utc_stamp(SystemTime t) {
  std::tm tm = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Splits at line feeds; the piece after the last line feed counts only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<CodexJson> try_parse(std::string_view line) {
  CodexJson v = CodexJson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool has_type(const CodexJson& line, std::string_view type) {
  auto t = json_string_value(line, "type");
  return t && *t == type;
}

const CodexJson& payload_of(const CodexJson& line) {
  static const CodexJson kNull;
  if (!line.is_object()) return kNull;
  auto it = line.find("payload");
  return it == line.end() ? kNull : *it;
}

bool non_empty_string(const CodexJson& payload, std::string_view key) {
  auto s = json_string_value(payload, key);
  return s && !s->empty();
}

std::string compact(const CodexJson& v) {
  // Strict: text that is not UTF-8 is an error rather than silently altered.
  return v.dump(-1, ' ', false, CodexJson::error_handler_t::strict);
}

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

namespace codex_storage {

std::optional<stdfs::path> codex_home() {
  if (const char* v = std::getenv("CODEX_HOME"); v && *v) return stdfs::path(v);
  try {
    return paths::home_dir() / ".codex";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace codex_storage

stdfs::path codex_rollout_day_dir(const stdfs::path& codex_home, SystemTime utc) {
  std::tm tm = utc_fields(utc);
  return codex_home / "sessions" / fmt::format("{:04}", tm.tm_year + 1900) / fmt::format("{:02}", tm.tm_mon + 1) /
         fmt::format("{:02}", tm.tm_mday);
}

std::string codex_rollout_file_name(SystemTime utc, std::string_view thread_id) {
  std::tm tm = utc_fields(utc);
  return fmt::format("rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, thread_id);
}

std::optional<std::string> json_string_value(const CodexJson& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_blank_rollout_line(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

bool has_non_whitespace(std::string_view text) {
  if (!utf8::is_valid(text)) return true;
  for (size_t i = 0; i < text.size();) {
    if (!is_unicode_white_space(next_code_point(text, i))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  if (!utf8::is_valid(text)) return text;
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (!is_unicode_white_space(next_code_point(text, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

bool swap_remove_key(CodexJson& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<CodexJson::object_t&>();
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (at == members.end()) return false;
  // The member keys are const, so the object is rebuilt in its new order.
  auto last = std::prev(members.end());
  CodexJson rebuilt = CodexJson::object();
  for (auto it = members.begin(); it != last; ++it) {
    auto& from = it == at ? *last : *it;
    rebuilt[from.first] = std::move(from.second);
  }
  object = std::move(rebuilt);
  return true;
}

std::optional<stdfs::path> find_codex_rollout_by_id(const stdfs::path& root, std::string_view thread_id) {
  // Every rollout name ends with ".jsonl": an empty id would pick any thread's rollout.
  if (thread_id.empty()) return std::nullopt;
  const std::string suffix = std::string(thread_id) + ".jsonl";
  std::vector<stdfs::path> stack{root};
  std::optional<stdfs::path> best;
  struct timespec best_time {};

  while (!stack.empty()) {
    stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      throw CodexStorageError(fmt::format("read {}: {}", path_text(dir), ec.message()));
    }
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const stdfs::path& entry = it->path();
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        throw CodexStorageError(
            fmt::format("stat {}: {}", path_text(entry), std::error_code(errno, std::generic_category()).message()));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const std::string name = entry.filename().native();
      if (!utf8::is_valid(name) || !name.ends_with(suffix)) continue;
      const struct timespec t = st.st_mtim;
      bool later = !best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
      if (later) {
        best = entry;
        best_time = t;
      }
    }
    if (ec) throw CodexStorageError(fmt::format("read entry in {}: {}", path_text(dir), ec.message()));
  }
  return best;
}

std::string codex_rollout_header_only(std::string_view rollout) {
  std::string out;
  for (std::string_view line : split_lines(rollout)) {
    if (is_blank_rollout_line(line)) continue;
    auto v = try_parse(line);
    if (!v) continue;
    if (has_type(*v, "session_meta") || has_type(*v, "turn_context")) {
      out.append(line);
      out.push_back('\n');
    }
  }
  return out;
}

bool codex_base_instructions_are_usable_or_absent(const CodexJson& payload) {
  if (!payload.is_object()) return true;
  auto it = payload.find("base_instructions");
  if (it == payload.end()) return true;
  auto text = json_string_value(*it, "text");
  return text && has_non_whitespace(*text);
}

bool remove_empty_codex_base_instructions(CodexJson& payload) {
  if (codex_base_instructions_are_usable_or_absent(payload)) return false;
  return swap_remove_key(payload, "base_instructions");
}

bool codex_rollout_can_be_preserved(const stdfs::path& rollout, std::string_view thread_id) {
  std::string bytes;
  try {
    bytes = fs::read_file(rollout);
  } catch (const std::exception&) {
    return false;
  }
  return codex_rollout_bytes_can_be_preserved(bytes, thread_id);
}

bool codex_rollout_bytes_can_be_preserved(std::string_view bytes, std::string_view thread_id) {
  bool content = false;
  bool resumable_header = false;
  for (std::string_view line : split_lines(bytes)) {
    if (is_blank_rollout_line(line)) continue;
    auto v = try_parse(line);
    if (!v) continue;
    const CodexJson& payload = payload_of(*v);
    if (has_type(*v, "compacted") || has_type(*v, "response_item")) {
      content = true;
    } else if (has_type(*v, "event_msg")) {
      auto t = json_string_value(payload, "type");
      if (t && (*t == "agent_message" || *t == "user_message" || *t == "task_started")) content = true;
    } else if (has_type(*v, "session_meta")) {
      auto id = json_string_value(payload, "id");
      if (id && *id == thread_id && non_empty_string(payload, "timestamp") && non_empty_string(payload, "cwd") &&
          non_empty_string(payload, "originator") && non_empty_string(payload, "cli_version") &&
          codex_base_instructions_are_usable_or_absent(payload))
        resumable_header = true;
    }
  }
  return content || resumable_header;
}

bool repair_codex_rollout_empty_base_instructions(const stdfs::path& rollout) {
  std::string bytes;
  try {
    bytes = fs::read_file(rollout);
  } catch (const fs::FsError& e) {
    throw CodexStorageError(fmt::format("read {}: {}", path_text(rollout), e.code.message()));
  }
  auto out = codex_rollout_without_empty_base_instructions(bytes);
  if (!out) return false;
  try {
    // Replaced whole so that a reader never sees half a rollout.
    fs::atomic_write(rollout, *out, 0600);
  } catch (const fs::FsError& e) {
    throw CodexStorageError(fmt::format("write {}: {}", path_text(rollout), e.code.message()));
  }
  return true;
}

std::optional<std::string> codex_rollout_without_empty_base_instructions(std::string_view bytes) {
  std::string out;
  bool removed = false;
  for (std::string_view line : split_lines(bytes)) {
    if (is_blank_rollout_line(line)) continue;
    CodexJson v;
    try {
      v = CodexJson::parse(line);
    } catch (const CodexJson::exception& e) {
      throw CodexStorageError(fmt::format("parse Codex JSONL: {}", e.what()));
    }
    if (has_type(v, "session_meta")) {
      auto it = v.find("payload");
      if (it != v.end() && it->is_object() && remove_empty_codex_base_instructions(*it)) removed = true;
    }
    try {
      out += compact(v);
    } catch (const CodexJson::exception& e) {
      throw CodexStorageError(fmt::format("serialize repaired Codex JSONL: {}", e.what()));
    }
    out.push_back('\n');
  }
  if (!removed) return std::nullopt;
  return out;
}

std::string normalize_codex_history_for_spawn(std::string_view stored, std::string_view thread_id,
                                              const stdfs::path& cwd) {
  const std::string cwd_text = path_text(cwd);
  std::string out;
  for (std::string_view line : split_lines(stored)) {
    if (is_blank_rollout_line(line)) continue;
    try {
      CodexJson v = CodexJson::parse(line);
      if (has_type(v, "session_meta")) {
        auto it = v.find("payload");
        if (it != v.end() && it->is_object()) {
          (*it)["id"] = std::string(thread_id);
          (*it)["cwd"] = cwd_text;
          remove_empty_codex_base_instructions(*it);
        }
      }
      out += compact(v);
    } catch (const CodexJson::exception& e) {
      throw CodexStorageError(e.what());
    }
    out.push_back('\n');
  }
  return out;
}

std::string empty_codex_history_for_spawn(std::string_view thread_id, const stdfs::path& cwd) {
  return empty_codex_history_for_spawn(thread_id, cwd, std::chrono::system_clock::now());
}

std::string empty_codex_history_for_spawn(std::string_view thread_id, const stdfs::path& cwd, SystemTime now) {
  const std::string t = utc_stamp(now);
  const std::string cwd_text = path_text(cwd);
  const std::string id(thread_id);

  CodexJson meta = CodexJson::object();
  meta["timestamp"] = t;
  meta["type"] = "session_meta";
  CodexJson& mp = meta["payload"] = CodexJson::object();
  mp["id"] = id;
  mp["timestamp"] = t;
  mp["cwd"] = cwd_text;
  mp["originator"] = "codex-tui";
  mp["cli_version"] = "vornelith";
  mp["source"] = "cli";
  mp["model_provider"] = "openai";
  mp["thread_source"] = "user";

  CodexJson turn = CodexJson::object();
  turn["timestamp"] = t;
  turn["type"] = "turn_context";
  CodexJson& tp = turn["payload"] = CodexJson::object();
  tp["turn_id"] = id;
  tp["cwd"] = cwd_text;
  tp["approval_policy"] = "on-request";
  CodexJson sandbox = CodexJson::object();
  sandbox["type"] = "workspace-write";
  sandbox["writable_roots"] = CodexJson::array();
  sandbox["network_access"] = true;
  sandbox["exclude_tmpdir_env_var"] = false;
  sandbox["exclude_slash_tmp"] = false;
  tp["sandbox_policy"] = std::move(sandbox);
  tp["model"] = "gpt-5.5";
  tp["personality"] = "pragmatic";
  tp["realtime_active"] = false;
  tp["summary"] = "auto";

  try {
    return compact(meta) + "\n" + compact(turn) + "\n";
  } catch (const CodexJson::exception& e) {
    throw CodexStorageError(e.what());
  }
}

}  // namespace vornelith::pty

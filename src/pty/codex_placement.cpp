#include "pty/codex_placement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <sys/stat.h>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/sqlite.hpp"

namespace vornelith::pty {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSandboxPolicy =
    R"({"type":"workspace-write","writable_roots":[],"network_access":true,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false})";

// The 20 values are bound in column order; the constants belong to the statement.
constexpr const char* kUpsertThread =
    "INSERT OR REPLACE INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
    "sandbox_policy, approval_mode, tokens_used, has_user_event, archived, archived_at, git_sha, git_branch, "
    "git_origin_url, cli_version, first_user_message, agent_nickname, agent_role, memory_mode, model, "
    "reasoning_effort, agent_path, created_at_ms, updated_at_ms, thread_source, preview) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, 0, ?11, 0, NULL, NULL, NULL, NULL, ?12, ?13, NULL, NULL, ?14, ?15, ?16, NULL, ?17, ?18, "
    "?19, ?20)";

std::shared_ptr<spdlog::logger> logger() { return log::get("vornelith::pty"); }

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file; opening and reading fail with their own texts.
std::string read_rollout(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CodexStorageError(fmt::format("open {}: {}", path_text(path), errno_text(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw CodexStorageError(fmt::format("read {}: {}", path_text(path), errno_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Instant of an RFC 3339 text in milliseconds since the Unix epoch, sub-millisecond digits dropped.
std::optional<int64_t> rfc3339_millis(const CodexJson& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

CodexThreadMetadata codex_rollout_thread_metadata(const stdfs::path& rollout, std::string_view fallback_title,
                                                  const CodexThreadOptions& options) {
  const std::string bytes = options.bytes ? std::string(*options.bytes) : read_rollout(rollout);

  std::optional<int64_t> created_ms;
  std::optional<std::string> source, model_provider, cli_version, thread_source, first_user_message;

  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    size_t stop = end == std::string::npos ? bytes.size() : end;
    std::string_view line(bytes.data() + start, stop - start);
    start = end == std::string::npos ? bytes.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::is_valid(line))
      throw CodexStorageError(fmt::format("read {}: stream did not contain valid UTF-8", path_text(rollout)));

    CodexJson v;
    try {
      v = CodexJson::parse(line);
    } catch (const CodexJson::exception& e) {
      throw CodexStorageError(fmt::format("parse Codex JSONL: {}", e.what()));
    }
    const CodexJson null_payload;
    const CodexJson* payload = &null_payload;
    if (v.is_object()) {
      if (auto it = v.find("payload"); it != v.end()) payload = &*it;
    }
    auto type = json_string_value(v, "type");

    if (type && *type == "session_meta") {
      if (!created_ms) {
        const CodexJson* stamp = nullptr;
        if (payload->is_object() && payload->contains("timestamp")) stamp = &(*payload)["timestamp"];
        else if (options.line_timestamp_fallback && v.is_object() && v.contains("timestamp")) stamp = &v["timestamp"];
        if (stamp) created_ms = rfc3339_millis(*stamp);
      }
      auto take = [&](std::string_view key, std::optional<std::string>& into) {
        auto s = json_string_value(*payload, key);
        if (s && has_non_whitespace(*s)) into = std::move(*s);
      };
      take("source", source);
      take("model_provider", model_provider);
      take("cli_version", cli_version);
      take("thread_source", thread_source);
    } else if (!first_user_message && type && *type == "event_msg") {
      auto ptype = json_string_value(*payload, "type");
      auto message = json_string_value(*payload, "message");
      if (ptype && *ptype == "user_message" && message && has_non_whitespace(*message))
        first_user_message = std::move(*message);
    }
  }

  const int64_t now_ms = unix_millis_now();
  CodexThreadMetadata m;
  m.created_at_ms = created_ms.value_or(now_ms);
  m.updated_at_ms = now_ms;
  m.created_at = m.created_at_ms / 1000;
  m.updated_at = m.updated_at_ms / 1000;
  m.first_user_message = first_user_message.value_or("");
  const std::string_view given = options.title ? trim_white_space(*options.title) : std::string_view{};
  m.title = !given.empty()          ? std::string(given)
            : first_user_message ? *first_user_message
                                 : std::string(fallback_title);
  m.preview = first_user_message ? *first_user_message : m.title;
  m.has_user_event = first_user_message ? 1 : 0;
  m.source = source.value_or("cli");
  m.model_provider = model_provider.value_or("openai");
  m.cli_version = cli_version.value_or("");
  m.thread_source = thread_source.value_or("user");
  m.sandbox_policy = kSandboxPolicy;
  m.approval_mode = "on-request";
  m.memory_mode = "enabled";
  m.model = "gpt-5.5";
  m.reasoning_effort = "medium";
  return m;
}

void upsert_codex_thread_for_rollout_at(std::string_view thread_id, const stdfs::path& rollout, const stdfs::path& cwd,
                                        const stdfs::path& database, const CodexThreadOptions& options) {
  // One connection to the existing file, closed when this returns: Codex may hold the database too.
  std::unique_ptr<db::Connection> conn;
  try {
    db::Connection::Settings settings;
    settings.create = false;
    // Codex's own database: its journal mode stays its own, and our connection-level foreign-key
    // enforcement goes back to SQLite's default; only the busy time-out is ours.
    settings.wal = false;
    conn = db::Connection::open(database, settings);
    conn->execute_script("PRAGMA foreign_keys = OFF;");
  } catch (const std::exception& e) {
    throw CodexStorageError(fmt::format("open {}: {}", path_text(database), e.what()));
  }

  const std::string rollout_text = path_text(rollout);
  const std::string cwd_text = path_text(cwd);
  const CodexThreadMetadata m = codex_rollout_thread_metadata(rollout, thread_id, options);

  try {
    conn->execute(kUpsertThread, thread_id, rollout_text, m.created_at, m.updated_at, m.source, m.model_provider,
                  cwd_text, m.title, m.sandbox_policy, m.approval_mode, m.has_user_event, m.cli_version,
                  m.first_user_message, m.memory_mode, m.model, m.reasoning_effort, m.created_at_ms, m.updated_at_ms,
                  m.thread_source, m.preview);
  } catch (const std::exception& e) {
    throw CodexStorageError(fmt::format("upsert thread {}: {}", thread_id, e.what()));
  }
  try {
    conn->execute("DELETE FROM thread_dynamic_tools WHERE thread_id = ?1", thread_id);
  } catch (const std::exception& e) {
    if (options.require_dynamic_tools_cleared)
      throw CodexStorageError(fmt::format("clear dynamic tools of thread {}: {}", thread_id, e.what()));
    logger()->debug("could not clear Codex dynamic tools for {} while restoring history: {}", thread_id, e.what());
  }
}

void upsert_codex_thread_for_rollout(std::string_view thread_id, const stdfs::path& rollout, const stdfs::path& cwd,
                                     const CodexThreadOptions& options) {
  auto home = codex_storage::codex_home();
  if (!home) return;
  const stdfs::path database = *home / kCodexThreadDatabase;
  std::error_code ec;
  // Codex makes its database itself; without it there is nothing to index.
  if (!stdfs::exists(stdfs::status(database, ec))) return;
  upsert_codex_thread_for_rollout_at(thread_id, rollout, cwd, database, options);
}

void write_codex_history_for_spawn(std::string_view thread_id, const stdfs::path& cwd, std::string_view rollout_bytes,
                                   const std::optional<stdfs::path>& own_dir) {
  auto home = own_dir ? own_dir : codex_storage::codex_home();
  if (!home) return;
  // The thread id becomes part of a file name; it must not lead out of the day directory, and an
  // empty one would name no thread of its own.
  if (thread_id.empty() || thread_id.find('/') != std::string_view::npos ||
      thread_id.find('\0') != std::string_view::npos)
    throw CodexStorageError(fmt::format("invalid Codex thread id {}", utf8::to_valid(thread_id)));

  std::error_code ec;
  stdfs::create_directories(*home, ec);
  std::optional<fs::beneath::Root> root;
  try {
    root.emplace(*home);
  } catch (const fs::beneath::Error& e) {
    throw CodexStorageError(fmt::format("open {}: {}", path_text(*home), e.code().message()));
  }
  // The thread's row, in a database that is a file of the home's own (never one a link names).
  auto index = [&](const std::string& rel, std::string_view bytes) {
    const stdfs::path database = *home / kCodexThreadDatabase;
    struct stat st {};
    if (::lstat(database.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      logger()->warn("Codex thread database {} is a link: left alone", path_text(database));
      return;
    }
    CodexThreadOptions options;
    options.bytes = bytes;
    upsert_codex_thread_for_rollout_at(thread_id, *home / rel, cwd, database, options);
  };

  if (auto found = find_codex_rollout_by_id(*home / "sessions", thread_id)) {
    const std::string rel = found->lexically_relative(*home).string();
    std::optional<std::string> existing;
    try {
      existing = root->read_regular(rel);
    } catch (const fs::beneath::Error& e) {
      logger()->warn("Codex rollout {} cannot be read beneath its home ({}): left alone", path_text(*found),
                     e.code().message());
    }
    if (existing && !existing->empty()) {
      std::string current = std::move(*existing);
      bool repaired = false;
      try {
        if (auto fixed = codex_rollout_without_empty_base_instructions(current)) {
          root->write(rel, *fixed, {.mode = 0600, .keep_mode = false, .dir_mode = 0700, .sync = true});
          current = std::move(*fixed);
          repaired = true;
        }
      } catch (const std::exception& e) {
        logger()->warn("failed to repair Codex rollout {}: {}", path_text(*found), e.what());
      }
      if (codex_rollout_bytes_can_be_preserved(current, thread_id)) {
        if (repaired) {
          try {
            index(rel, current);
          } catch (const CodexStorageError& e) {
            throw CodexStorageError(fmt::format("index repaired Codex thread: {}", e.what()));
          }
        }
        return;
      }
      logger()->warn("Codex rollout {} is not resumable and has no conversation content; replacing it",
                     path_text(*found));
    }
  }

  const auto now = std::chrono::system_clock::now();
  const std::string rel =
      (codex_rollout_day_dir(*home, now).lexically_relative(*home) / codex_rollout_file_name(now, thread_id)).string();
  try {
    root->write(rel, rollout_bytes, {.mode = 0600, .keep_mode = false, .dir_mode = 0700, .sync = true});
  } catch (const fs::beneath::Error& e) {
    throw CodexStorageError(fmt::format("write {}: {}", path_text(*home / rel), e.code().message()));
  }

  try {
    index(rel, rollout_bytes);
  } catch (const CodexStorageError& e) {
    throw CodexStorageError(fmt::format("index Codex thread: {}", e.what()));
  }
}

}  // namespace vornelith::pty

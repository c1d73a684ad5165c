#include "migrate/codex_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "migrate/agent_history.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "rollout-";
constexpr std::string_view kSuffix = ".jsonl";

std::string path_text(const stdfs::path& p) { return utf8::to_valid(p.native()); }

bool rollout_name(const std::string& name) {
  return utf8::is_valid(name) && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The most recently modified file below "<home>/sessions" that passes the test; of equal times the
// one met first. Directories are taken from a stack, entries read without following links, and
// whatever cannot be listed or read is passed over silently.
template <class Test>
std::optional<stdfs::path> newest_rollout(const Test& passes) {
  auto home = codex_home();
  if (!home) return std::nullopt;
  std::vector<stdfs::path> stack{*home / "sessions"};
  std::optional<stdfs::path> best;
  timespec best_time{};
  while (!stack.empty()) {
    const stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) continue;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      stdfs::path path = dir / name;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(path));
        continue;
      }
      if (!passes(path, name)) continue;
      if (!best || later(st.st_mtim, best_time)) {
        best = std::move(path);
        best_time = st.st_mtim;
      }
    }
    ::closedir(listing);
  }
  return best;
}

// The first line, its line feed included; nothing when the file cannot be read, is empty or the
// line is not UTF-8.
std::optional<std::string> first_line(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buf[8192];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  ::close(fd);
  if (failed || line.empty() || !utf8::is_valid(line)) return std::nullopt;
  return line;
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool records_cwd(const stdfs::path& path, const std::string& cwd) {
  auto line = first_line(path);
  if (!line) return false;
  nlohmann::ordered_json value;
  try {
    codec::Document doc =
        codec::parse_json(*line, codec::ParseOptions{.last_duplicate_wins = true, .position_depth = 0});
    value = std::move(*doc.root);
  } catch (const codec::DecodeError&) {
    return false;
  }
  const auto* payload = member(value, "payload");
  if (!payload) return false;
  const auto* recorded = member(*payload, "cwd");
  if (!recorded || !recorded->is_string() || recorded->get_ref<const std::string&>() != cwd) return false;
  const auto* originator = member(*payload, "originator");
  // A non-interactive run's rollout is no conversation to continue.
  return !(originator && originator->is_string() && originator->get_ref<const std::string&>() == "codex_exec");
}

bool is_cli_agent(const std::optional<std::string>& agent_type) {
  return agent_type && (*agent_type == "claude-code" || *agent_type == "codex");
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = pty::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> codex_rollout_id_from_path(const stdfs::path& path) {
  const std::string name = path.filename().native();
  if (!rollout_name(name)) return std::nullopt;
  // The stem: a 19-byte time stamp, "-", the id.
  const std::string_view stem =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (stem.size() < 21 || stem[19] != '-') return std::nullopt;
  return std::string(stem.substr(20));
}

std::optional<std::string> read_codex_rollout_by_id(std::string_view id) {
  auto found = newest_rollout([&](const stdfs::path& path, const std::string&) {
    auto carried = codex_rollout_id_from_path(path);
    return carried && *carried == id;
  });
  if (!found) return std::nullopt;
  std::string bytes;
  try {
    bytes = fs::read_file(*found);
  } catch (const std::exception& e) {
    throw pty::CodexStorageError(e.what());
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<stdfs::path> find_codex_rollout_for_cwd(const stdfs::path& cwd) {
  const std::string cwd_text = path_text(cwd);
  return newest_rollout(
      [&](const stdfs::path& path, const std::string& name) { return rollout_name(name) && records_cwd(path, cwd_text); });
}

std::optional<stdfs::path> write_codex_rollout_for_id(std::string_view id, std::string_view bytes) {
  auto home = codex_home();
  if (!home) return std::nullopt;
  // The id becomes part of a file name in the day directory and must stay one name there.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    throw pty::CodexStorageError(fmt::format("invalid Codex thread id {}", utf8::to_valid(id)));
  const auto now = std::chrono::system_clock::now();
  const stdfs::path day_dir = pty::codex_rollout_day_dir(*home, now);
  std::error_code ec;
  stdfs::create_directories(day_dir, ec);
  if (ec) throw pty::CodexStorageError(fmt::format("create {}: {}", path_text(day_dir), ec.message()));
  const stdfs::path target = day_dir / pty::codex_rollout_file_name(now, id);
  try {
    // Conversations are private; Codex reads the file whole or not at all.
    fs::atomic_write(target, bytes, 0600);
  } catch (const fs::FsError& e) {
    throw pty::CodexStorageError(fmt::format("write {}: {}", path_text(target), e.code.message()));
  }
  return target;
}

CodexThreadMetadata codex_rollout_thread_metadata(std::string_view rollout_path, std::string_view thread_id,
                                                  const std::optional<std::string>& title) {
  pty::CodexThreadOptions options;
  options.title = title;
  options.line_timestamp_fallback = false;
  return pty::codex_rollout_thread_metadata(stdfs::path(std::string(rollout_path)), thread_id, options);
}

void upsert_codex_thread_for_rollout(std::string_view thread_id, const stdfs::path& rollout, const stdfs::path& cwd,
                                     const std::optional<std::string>& title) {
  pty::CodexThreadOptions options;
  options.title = title;
  options.line_timestamp_fallback = false;
  options.require_dynamic_tools_cleared = true;
  pty::upsert_codex_thread_for_rollout(thread_id, rollout, cwd, options);
}

MigratedCliSession resolve_migrated_cli_session_from_parts(const std::optional<std::string>& agent_type,
                                                           std::string_view session_id,
                                                           std::optional<std::string> source) {
  if (!is_cli_agent(agent_type)) return {};
  return MigratedCliSession{deterministic_cli_session_uuid(*agent_type, session_id), std::move(source)};
}

MigratedCliSession resolve_migrated_cli_session(const std::optional<std::string>& agent_type,
                                                const std::optional<std::string>& legacy_cli_session_id,
                                                const std::optional<std::string>& title, std::string_view session_id,
                                                const stdfs::path& data_dir) {
  const std::string short_sid = short_sid_from_uuid(session_id);
  if (!is_cli_agent(agent_type)) return {};
  const bool codex = *agent_type == "codex";
  std::optional<std::string> source = trimmed_non_empty(legacy_cli_session_id);
  if (codex && !source) {
    // The legacy workspace is the directory the legacy conversation ran in.
    if (auto rollout = find_codex_rollout_for_cwd(data_dir / "workspaces" / std::string(session_id)))
      source = codex_rollout_id_from_path(*rollout);
  }
  MigratedCliSession plan = resolve_migrated_cli_session_from_parts(agent_type, short_sid, std::move(source));
  if (codex) {
    const stdfs::path worktree =
        ruzorivuv::worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), short_sid);
    ensure_codex_target_rollout(plan, worktree, title);
  }
  return plan;
}

void ensure_codex_target_rollout(const MigratedCliSession& plan, const stdfs::path& cwd,
                                 const std::optional<std::string>& title) {
  if (!plan.target_cli_session_id || !plan.source_cli_session_id) return;
  const std::string& target = *plan.target_cli_session_id;
  auto legacy = read_codex_rollout_by_id(*plan.source_cli_session_id);
  if (!legacy) return;
  const std::string rewritten = rewrite_agent_history_jsonl(*legacy, plan.source_cli_session_id, target, cwd);
  auto written = write_codex_rollout_for_id(target, rewritten);
  if (!written) return;
  upsert_codex_thread_for_rollout(target, *written, cwd, title);
}

SessionMeta repair_existing_migrated_meta(SessionMeta meta, const stdfs::path& data_dir,
                                          const std::optional<std::string>& title, const stdfs::path& bare_repo,
                                          std::string_view short_sid) {
  if (!is_cli_agent(meta.agent_type) || !meta.session_id) return meta;
  const std::optional<std::string> repair_title = title ? title : meta.title;
  const MigratedCliSession plan =
      resolve_migrated_cli_session(meta.agent_type, std::nullopt, repair_title, *meta.session_id, data_dir);
  if (!plan.target_cli_session_id) return meta;
  const std::string& target = *plan.target_cli_session_id;
  if (*meta.agent_type == "codex") {
    MigratedCliSession repair{target, plan.source_cli_session_id ? plan.source_cli_session_id
                                                                 : trimmed_non_empty(meta.cli_session_id)};
    ensure_codex_target_rollout(
        repair, ruzorivuv::worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), short_sid),
        repair_title);
  }
  if (meta.cli_session_id == target) return meta;
  meta.cli_session_id = target;
  update_meta_ref(bare_repo, short_sid, meta,
                  fmt::format("session meta repair: {} cli_session_id", meta.agent_type.value_or("agent")));
  return meta;
}

}  // namespace vornelith::migrate

#include "pty/native_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/codex_rollouts.hpp"
#include "pty/opencode_sessions.hpp"
#include "pty/spawn_env.hpp"

namespace vornelith::pty {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::pty"); }

// A conversation id names files and reaches OpenCode's command line: only a plain name does.
bool usable_id(std::string_view agent_type, std::string_view id, std::string_view action) {
  if (is_plain_conversation_id(id)) return true;
  logger()->warn("{} of {} conversation {} skipped: the conversation id is not a plain name", action, agent_type, id);
  return false;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The conversation file beneath the store the agent writes: no link followed, a regular file only.
// A link there (at the file or on its way) is left alone (logged) and counts as no history, as
// nothing at all does; another kind of file is a read error.
std::optional<std::string> read_beneath(const stdfs::path& root, const std::string& rel, std::string_view what) {
  std::optional<std::string> bytes;
  try {
    bytes = fs::beneath::Root(root).read_regular(rel);
  } catch (const fs::beneath::Error& e) {
    int err = e.code().value();
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP || err == EXDEV) {
      logger()->warn("{} {} beneath {} is reached only through a link: left alone", what, rel, root.string());
      return std::nullopt;
    }
    throw NativeHistoryError(fmt::format("read {} {}: {}", what, (root / rel).string(), e.code().message()));
  }
  if (bytes && bytes->empty()) return std::nullopt;
  return bytes;
}

// The same file opened to be read in parts; nothing for an empty one.
std::optional<NativeHistory> open_beneath(const stdfs::path& root, const std::string& rel, std::string_view what) {
  auto fail = [&](int err) {
    return NativeHistoryError(fmt::format("read {} {}: {}", what, (root / rel).string(),
                                          std::error_code(err, std::generic_category()).message()));
  };
  NativeHistory out;
  try {
    const fs::beneath::Root dir(root);
    // Non-blocking: a FIFO put in its place is refused below, never waited on.
    out.file = fs::UniqueFd(fs::beneath::open_beneath(dir.fd(), rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW,
                                                      fs::beneath::Links::None));
  } catch (const fs::beneath::Error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
    throw fail(e.code().value());
  }
  if (!out.file) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP || err == EXDEV) {
      logger()->warn("{} {} beneath {} is reached only through a link: left alone", what, rel, root.string());
      return std::nullopt;
    }
    throw fail(err);
  }
  struct stat st {};
  if (::fstat(out.file.get(), &st) != 0) throw fail(errno);
  if (!S_ISREG(st.st_mode)) throw fail(EINVAL);
  if (st.st_size <= 0) return std::nullopt;
  out.path = root / rel;
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

// The Codex home of the session: its own settings directory when sandboxed, else the user's.
std::optional<stdfs::path> codex_home_for(const std::optional<stdfs::path>& own_dir) {
  if (own_dir) return own_dir;
  return codex_storage::codex_home();
}

// The rollout's path beneath the Codex home, or nothing.
std::optional<std::string> rollout_rel(const stdfs::path& home, std::string_view conversation_id) {
  auto rollout = find_codex_rollout_by_id(home / "sessions", conversation_id);
  if (!rollout) return std::nullopt;
  return rollout->lexically_relative(home).string();
}

}  // namespace

std::optional<std::string> read_optional_nonempty_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category());
  }
  std::string out;
  // Room for what it holds now: grown read by read, a live tape of tens of megabytes held half as
  // much again while it was copied into its next room.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> remove_file_if_exists(const stdfs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return fmt::format("remove {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
}

std::optional<std::string> remove_beneath(const stdfs::path& root, const std::string& rel) {
  try {
    fs::beneath::Root(root).remove(rel);
  } catch (const fs::beneath::Error& e) {
    int err = e.code().value();
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return fmt::format("remove {}: {}", (root / rel).string(), e.code().message());
  }
  return std::nullopt;
}

std::optional<NativeHistory> native_agent_history_for_checkpoint(std::string_view agent_type,
                                                                 std::string_view conversation_id,
                                                                 const stdfs::path& cwd,
                                                                 const opencode::Runner& runner,
                                                                 const std::optional<stdfs::path>& own_dir,
                                                                 std::chrono::seconds export_limit) {
  if (agent_type != "codex" && agent_type != "opencode" && agent_type != "claude-code") return std::nullopt;
  if (!usable_id(agent_type, conversation_id, "capture")) return std::nullopt;
  if (agent_type == "codex") {
    auto home = codex_home_for(own_dir);
    if (!home) return std::nullopt;
    std::optional<std::string> rel;
    try {
      rel = rollout_rel(*home, conversation_id);
    } catch (const std::exception& e) {
      throw NativeHistoryError(e.what());
    }
    if (!rel) return std::nullopt;
    return open_beneath(*home, *rel, "Codex history");
  }
  if (agent_type == "opencode") {
    opencode::ProcessOutput out;
    try {
      out = opencode::run({"export", std::string(conversation_id)}, std::nullopt, runner, {}, export_limit);
    } catch (const std::exception& e) {
      throw NativeHistoryError(e.what());
    }
    if (!out.success() || out.out.empty() || out.out.front() != '{') return std::nullopt;
    NativeHistory exported;
    exported.size = out.out.size();
    exported.bytes = std::move(out.out);
    return exported;
  }
  auto place = claude_history_place(cwd, conversation_id, own_dir);
  if (!place) return std::nullopt;
  return open_beneath(place->root, place->rel, "Claude Code history");
}

std::optional<std::string> empty_session_state_bootstrap(std::string_view agent_type, std::string_view conversation_id,
                                                         const std::optional<stdfs::path>& own_dir) {
  if (agent_type != "codex" || !is_plain_conversation_id(conversation_id)) return std::nullopt;
  try {
    auto home = codex_home_for(own_dir);
    if (!home) return std::nullopt;
    auto rel = rollout_rel(*home, conversation_id);
    if (!rel) return std::nullopt;
    auto bytes = read_beneath(*home, *rel, "Codex history");
    if (!bytes) return std::nullopt;
    std::string header = codex_rollout_header_only(*bytes);
    if (header.empty()) return std::nullopt;
    return header;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> clear_native_agent_history(std::string_view agent_type, std::string_view conversation_id,
                                                      const stdfs::path& cwd, const opencode::Runner& runner,
                                                      const std::optional<stdfs::path>& own_dir) {
  if (agent_type != "codex" && agent_type != "opencode" && agent_type != "claude-code") return std::nullopt;
  if (!usable_id(agent_type, conversation_id, "removal")) return std::nullopt;
  if (agent_type == "codex") {
    auto home = codex_home_for(own_dir);
    if (!home) return std::nullopt;
    const std::string suffix = std::string(conversation_id) + ".jsonl";
    std::vector<stdfs::path> stack{*home / "sessions"};
    std::vector<stdfs::path> found;
    while (!stack.empty()) {
      stdfs::path dir = stack.back();
      stack.pop_back();
      std::error_code ec;
      stdfs::directory_iterator it(dir, ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory) continue;
        return fmt::format("read {}: {}", dir.string(), ec.message());
      }
      for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fmt::format("read entry in {}: {}", dir.string(), ec.message());
        std::error_code tec;
        auto status = it->symlink_status(tec);
        if (tec) return fmt::format("stat {}: {}", it->path().string(), tec.message());
        if (stdfs::is_directory(status)) {
          stack.push_back(it->path());
          continue;
        }
        std::string name = it->path().filename().string();
        if (stdfs::is_regular_file(status) && utf8::is_valid(name) && name.starts_with("rollout-") &&
            name.ends_with(suffix)) {
          found.push_back(it->path());
        }
      }
      if (ec) return fmt::format("read entry in {}: {}", dir.string(), ec.message());
    }
    for (const auto& file : found) {
      if (auto error = remove_beneath(*home, file.lexically_relative(*home).string())) return error;
    }
    return std::nullopt;
  }
  if (agent_type == "opencode") {
    opencode::ProcessOutput out;
    try {
      out = opencode::run({"session", "delete", std::string(conversation_id)}, std::nullopt, runner);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    if (!out.success() && utf8::to_valid(out.err).find("not found") == std::string::npos) {
      logger()->debug("opencode session delete {} reported: {}", conversation_id, trim(utf8::to_valid(out.err)));
    }
    return std::nullopt;
  }
  auto place = claude_history_place(cwd, conversation_id, own_dir);
  if (!place) return std::nullopt;
  return remove_beneath(place->root, place->rel);
}

}  // namespace vornelith::pty

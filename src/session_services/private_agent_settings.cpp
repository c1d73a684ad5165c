#include "session_services/private_agent_settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "pty/codex_rollouts.hpp"
#include "pty/spawn_env.hpp"

namespace vornelith::session_services::private_agent_settings {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::sandbox"); }

// What one agent keeps where. Paths are relative to the user's directory and to the private one
// alike (Gemini's files lie one level down in both, under ".gemini").
struct Layout {
  std::string variable;                      // names the private directory to the agent
  std::optional<stdfs::path> user_dir;       // the user's settings directory
  stdfs::path inner;                         // where the files lie below the private directory
  std::vector<std::string> copied_files;     // seeded copies (settings, instructions)
  std::vector<std::string> copied_dirs;      // seeded copies (commands, agents, skills, prompts)
  std::vector<std::string> linked_files;     // the user's sign-in files, hard-linked
  std::vector<std::string> shared_dirs;      // the user's conversation stores, linked by name
  // A file elsewhere that the agent reads from its directory when the variable is set.
  std::optional<std::pair<stdfs::path, std::string>> state_file;
};

std::optional<stdfs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return stdfs::path(v);
}

std::optional<stdfs::path> user_home() {
  try {
    return paths::home_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Layout> layout_of(std::string_view agent_type) {
  auto home = user_home();
  Layout l;
  if (agent_type == "claude-code") {
    l.variable = "CLAUDE_CONFIG_DIR";
    l.user_dir = env_dir("CLAUDE_CONFIG_DIR");
    if (!l.user_dir && home) l.user_dir = *home / ".claude";
    l.copied_files = {"settings.json", "CLAUDE.md"};
    l.copied_dirs = {"commands", "agents", "skills"};
    l.linked_files = {".credentials.json"};
    l.shared_dirs = {"projects"};
    // Claude Code keeps its sign-in state and user-scope tool servers in <dir>/.claude.json when
    // its variable is set, else in ~/.claude.json.
    std::optional<stdfs::path> state;
    if (auto dir = env_dir("CLAUDE_CONFIG_DIR")) state = *dir / ".claude.json";
    else if (home) state = *home / ".claude.json";
    if (state) l.state_file = std::make_pair(*state, std::string(".claude.json"));
    return l;
  }
  if (agent_type == "codex") {
    l.variable = "CODEX_HOME";
    l.user_dir = pty::codex_storage::codex_home();
    l.copied_files = {"config.toml", "AGENTS.md"};
    l.copied_dirs = {"prompts"};
    l.linked_files = {"auth.json"};
    l.shared_dirs = {"sessions"};
    return l;
  }
  if (agent_type == "gemini-cli") {
    l.variable = "GEMINI_CLI_HOME";
    auto root = env_dir("GEMINI_CLI_HOME");
    if (!root) root = home;
    if (root) l.user_dir = *root / ".gemini";
    l.inner = ".gemini";
    l.copied_files = {"settings.json", "GEMINI.md"};
    l.copied_dirs = {"commands"};
    l.linked_files = {"oauth_creds.json", "google_accounts.json"};
    return l;
  }
  if (agent_type == "opencode") {
    // An extra configuration layer of its own: opencode still reads the user's configuration
    // (read-only in the sandbox), and what it writes of its own lands here.
    l.variable = "OPENCODE_CONFIG_DIR";
    return l;
  }
  return std::nullopt;
}

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool lexists(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void seed(const Layout& l, const stdfs::path& fresh) {
  const stdfs::path inner = fresh / l.inner;
  fs::create_private_dirs(inner);
  if (l.user_dir) {
    for (const auto& name : l.copied_files) {
      if (!is_regular(*l.user_dir / name)) continue;
      fs::atomic_write(inner / name, fs::read_file(*l.user_dir / name));
    }
    for (const auto& name : l.copied_dirs) {
      std::error_code ec;
      if (!stdfs::is_directory(*l.user_dir / name, ec)) continue;
      // Links are copied as what they point to: a link kept as a link would let the agent write
      // through it into the user's files.
      stdfs::copy(*l.user_dir / name, inner / name, stdfs::copy_options::recursive, ec);
      if (ec) logger()->warn("Private agent settings: failed to copy {}: {}", name, ec.message());
    }
    for (const auto& name : l.shared_dirs) {
      std::error_code ec;
      stdfs::create_directories(*l.user_dir / name, ec);
      stdfs::create_directory_symlink(*l.user_dir / name, inner / name, ec);
      if (ec) logger()->warn("Private agent settings: failed to link {}: {}", name, ec.message());
    }
  }
  if (l.state_file && is_regular(l.state_file->first))
    fs::atomic_write(fresh / l.state_file->second, fs::read_file(l.state_file->first));
}

// The user's sign-in files the directory lacks, as hard links (a copy where the two lie on
// different file systems). link() never follows a name the agent may have planted.
void link_sign_in(const Layout& l, const stdfs::path& dir) {
  if (!l.user_dir) return;
  for (const auto& name : l.linked_files) {
    const stdfs::path source = *l.user_dir / name, target = dir / l.inner / name;
    if (!is_regular(source) || lexists(target)) continue;
    if (::link(source.c_str(), target.c_str()) == 0) continue;
    int err = errno;
    if (err == EXDEV) {
      try {
        fs::atomic_write(target, fs::read_file(source));
        logger()->info("Private agent settings: {} copied (another file system)", name);
      } catch (const fs::FsError& e) {
        logger()->warn("Private agent settings: failed to copy {}: {}", name, e.what());
      }
    } else if (err != EEXIST) {
      logger()->warn("Private agent settings: failed to link {}: {}", name, std::strerror(err));
    }
  }
}

}  // namespace

stdfs::path session_dir(const stdfs::path& data_dir, std::string_view session_id) {
  return data_dir / "agent-settings" / std::string(session_id);
}

stdfs::path settings_dir(const stdfs::path& data_dir, std::string_view session_id, std::string_view agent_type) {
  return session_dir(data_dir, session_id) / std::string(agent_type);
}

std::optional<PrivateSettings> prepare(const stdfs::path& data_dir, std::string_view session_id,
                                       std::string_view agent_type) {
  auto layout = layout_of(agent_type);
  if (!layout) return std::nullopt;
  if (!pty::is_plain_conversation_id(session_id))
    throw Error::internal("The session id cannot name a settings directory");
  const stdfs::path dir = settings_dir(data_dir, session_id, agent_type);
  try {
    if (!lexists(dir)) {
      // Seeded aside and moved into place whole, so that a half-made directory is never used.
      stdfs::path fresh = fs::make_private_temp_dir(dir.parent_path(), ".seed-");
      try {
        seed(*layout, fresh);
        std::error_code ec;
        stdfs::rename(fresh, dir, ec);
        if (ec && !lexists(dir)) throw fs::FsError("Failed to move " + fresh.string() + ": " + ec.message(), ec);
        if (ec) stdfs::remove_all(fresh, ec);  // another start made it first
      } catch (...) {
        std::error_code ec;
        stdfs::remove_all(fresh, ec);
        throw;
      }
      logger()->info("Private agent settings: made {} for session {}", agent_type, session_id);
    }
    link_sign_in(*layout, dir);
  } catch (const fs::FsError& e) {
    throw Error::internal(fmt::format("Failed to prepare the session's agent settings: {}", e.what()));
  }
  PrivateSettings out;
  out.dir = dir;
  out.env[layout->variable] = dir.string();
  // Caches hold packages that later runs execute (npx's tool servers, opencode's plugins): the
  // session's own, so that nothing the agent puts there runs outside.
  out.env["npm_config_cache"] = (dir / ".npm").string();
  if (agent_type == "opencode") out.env["XDG_CACHE_HOME"] = (dir / ".cache").string();
  if (layout->user_dir)
    for (const auto& name : layout->shared_dirs) out.shared_dirs.push_back(*layout->user_dir / name);
  return out;
}

}  // namespace vornelith::session_services::private_agent_settings

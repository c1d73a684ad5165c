#include "session_services/private_agent_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "common/beneath.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/codex_rollouts.hpp"
#include "pty/spawn_env.hpp"
#include "session_services/sign_in_copies.hpp"

namespace vornelith::session_services::private_agent_settings {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::sandbox"); }

using fs::beneath::Root;

constexpr const char* kOpencodeData = ".local/share/opencode";
// Beside the agents' directories of a session: the program's record of its sign-in copies.
constexpr const char* kSignInRecordDir = "sign-in";
// Beside them too, "<agent type>.servers-cleaned": made once the session's copies of the files
// that list the user's tool servers hold none of their secrets (made so, or cleaned of an earlier
// version's copy; one that left the OAuth client secrets in is cleaned again).
constexpr const char* kServersCheckedMark = ".servers-cleaned";
constexpr unsigned kPrivate = 0700;

// What one agent keeps where. Paths are relative to the user's directory and to the private one
// alike (Gemini's files lie one level down in both, under ".gemini").
struct Layout {
  std::string variable;                      // names the private directory to the agent
  std::optional<stdfs::path> user_dir;       // the user's settings directory
  stdfs::path inner;                         // where the files lie below the private directory
  std::vector<std::string> copied_files;     // seeded copies (settings, instructions)
  std::vector<std::string> copied_dirs;      // seeded copies (commands, agents, skills, prompts)
  std::vector<std::pair<std::string, sign_in::Format>> sign_in_files;  // the session's copies of the user's
  std::vector<std::string> own_stores;       // conversation stores, the session's own
  // The user's files that list tool servers (the user's file, its copy below the private
  // directory; Claude Code's is a file elsewhere, which it reads from its directory when the
  // variable is set): copied without the servers' `env`, `headers` and OAuth client secret, where
  // their secrets lie.
  std::vector<std::pair<stdfs::path, std::string>> server_files;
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
    l.sign_in_files = {{".credentials.json", sign_in::Format::claude_credentials}};
    l.own_stores = {"projects"};
    // Claude Code keeps its sign-in state and user-scope tool servers in <dir>/.claude.json when
    // its variable is set, else in ~/.claude.json.
    std::optional<stdfs::path> state;
    if (auto dir = env_dir("CLAUDE_CONFIG_DIR")) state = *dir / ".claude.json";
    else if (home) state = *home / ".claude.json";
    if (state) l.server_files = {{*state, ".claude.json"}};
    return l;
  }
  if (agent_type == "codex") {
    l.variable = "CODEX_HOME";
    l.user_dir = pty::codex_storage::codex_home();
    l.copied_files = {"config.toml", "AGENTS.md"};
    l.copied_dirs = {"prompts"};
    l.sign_in_files = {{"auth.json", sign_in::Format::codex_auth}};
    l.own_stores = {"sessions"};
    return l;
  }
  if (agent_type == "gemini-cli") {
    l.variable = "GEMINI_CLI_HOME";
    auto root = env_dir("GEMINI_CLI_HOME");
    if (!root) root = home;
    if (root) l.user_dir = *root / ".gemini";
    l.inner = ".gemini";
    l.copied_files = {"GEMINI.md"};
    l.copied_dirs = {"commands"};
    l.sign_in_files = {{"oauth_creds.json", sign_in::Format::google_oauth},
                       {"google_accounts.json", sign_in::Format::google_accounts}};
    if (l.user_dir) l.server_files = {{*l.user_dir / "settings.json", ".gemini/settings.json"}};
    return l;
  }
  if (agent_type == "opencode") {
    // An extra configuration layer of its own: opencode still reads the user's configuration
    // (read-only in the sandbox), and what it writes of its own lands here. Its data (its
    // conversations, the tools it downloads into bin/, its snapshots) and its state lie below
    // .local/ here (XDG_DATA_HOME, XDG_STATE_HOME), its sign-in file a copy of the user's.
    l.variable = "OPENCODE_CONFIG_DIR";
    std::optional<stdfs::path> data = env_dir("XDG_DATA_HOME");
    if (!data && home) data = *home / ".local/share";
    if (data) l.user_dir = *data / "opencode";
    l.inner = kOpencodeData;
    l.sign_in_files = {{"auth.json", sign_in::Format::opencode_auth}};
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
  }
  for (const auto& name : l.own_stores) fs::create_private_dirs(inner / name);
  for (const auto& [user, rel] : l.server_files) {
    if (!is_regular(user)) continue;
    if (auto copy = servers_without_secrets(fs::read_file(user)))
      fs::atomic_write(fresh / rel, *copy);
    else
      logger()->warn("Private agent settings: {} is no JSON object: the session's agent starts without it",
                     user.string());
  }
}

// No state file is read past this size (Claude Code's keeps every project's history).
constexpr size_t kMostStateBytes = size_t{64} << 20;

// Each tool server entry of Claude Code's state or Gemini CLI's settings: the user's (top-level
// `mcpServers`) and each project's (Claude Code's `projects`).
template <class Json, class Visit>
void each_server(Json& state, Visit&& visit) {
  auto servers_of = [&](Json& holder) {
    if (!holder.is_object()) return;
    auto servers = holder.find("mcpServers");
    if (servers == holder.end() || !servers->is_object()) return;
    for (auto& [name, entry] : servers->items()) visit(name, entry);
  };
  servers_of(state);
  if (!state.is_object()) return;
  auto projects = state.find("projects");
  if (projects == state.end() || !projects->is_object()) return;
  for (auto& [path, project] : projects->items()) servers_of(project);
}

// An entry without what carries a server's secrets (its variables, its headers, its OAuth
// client's secret, Gemini CLI's `oauth.clientSecret`); whether anything went.
bool without_secrets(codec::Json& entry) {
  if (!entry.is_object()) return false;
  size_t gone = entry.erase("env") + entry.erase("headers");
  if (auto oauth = entry.find("oauth"); oauth != entry.end() && oauth->is_object()) gone += oauth->erase("clientSecret");
  return gone > 0;
}

// A JSON object (Gemini CLI's settings may hold comments, which its reader skips); the session's
// copies are the agent's, so no deeper nesting than a settings file has is read.
std::optional<codec::Json> parse_state(std::string_view text, bool comments = false) {
  try {
    if (comments) {
      codec::Json j = codec::Json::parse(text, nullptr, true, true);
      return j.is_object() ? std::optional<codec::Json>(std::move(j)) : std::nullopt;
    }
    codec::Document doc = codec::parse_json(text, {.position_depth = 0, .max_nesting = 256});
    if (!doc.root->is_object()) return std::nullopt;
    return std::optional<codec::Json>(std::move(*doc.root));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mark_servers_checked(const stdfs::path& mark) {
  try {
    fs::create_private_dirs(mark.parent_path());
    fs::atomic_write(mark, "");
  } catch (const std::exception& e) {
    logger()->warn("Private agent settings: {} not written: {}", mark.string(), e.what());
  }
}

// A session's copies made before they left the secrets out: the `env`, `headers` and OAuth client
// secret of the servers the user's own file names (those the agent added stay as it wrote them), read and
// written beneath the directory with no link followed; once per session and agent type.
void scrub_server_files(const Layout& l, const stdfs::path& dir, const stdfs::path& mark) {
  if (l.server_files.empty() || lexists(mark)) return;
  mark_servers_checked(mark);
  for (const auto& [user_file, rel] : l.server_files) {
    std::error_code ec;
    if (!is_regular(user_file) || stdfs::file_size(user_file, ec) > kMostStateBytes) continue;
    const auto user = parse_state(fs::read_file(user_file), true);
    if (!user) continue;
    std::set<std::string> users_servers;
    each_server(*user, [&](const std::string& name, const codec::Json&) { users_servers.insert(name); });
    if (users_servers.empty()) continue;
    try {
      const Root root(dir);
      auto text = root.read_regular(rel, kMostStateBytes);
      if (!text) continue;
      auto copy = parse_state(*text);
      if (!copy) {
        logger()->warn("Private agent settings: a session's {} is no JSON object it can clean: left as it is", rel);
        continue;
      }
      bool changed = false;
      each_server(*copy, [&](const std::string& name, codec::Json& entry) {
        if (users_servers.count(name) && without_secrets(entry)) changed = true;
      });
      if (!changed) continue;
      root.write(rel, copy->dump(2), {.mode = 0600, .keep_mode = false, .dir_mode = kPrivate});
      logger()->info("Private agent settings: the user's tool servers' env and headers taken out of a session's {}", rel);
    } catch (const fs::beneath::Error& e) {
      logger()->warn("Private agent settings: {} of a session left as it is ({}: {})", rel, e.step(), e.code().message());
    }
  }
}

// The session's copies of the user's sign-in files (sign_in_copies.hpp), with the program's record
// of them beside the agents' directories.
sign_in_copies::Copies copies_of(const Layout& l, const stdfs::path& data_dir, std::string_view session_id,
                                 std::string_view agent_type, const Tell& tell) {
  sign_in_copies::Copies out;
  out.tell = tell;
  out.dir = settings_dir(data_dir, session_id, agent_type);
  out.record = session_dir(data_dir, session_id) / kSignInRecordDir / (std::string(agent_type) + ".json");
  out.owner = fmt::format("session {} ({})", session_id, agent_type);
  if (l.user_dir)
    for (const auto& [name, format] : l.sign_in_files)
      out.files.push_back({(l.inner / name).string(), *l.user_dir / name, format});
  return out;
}

// The names in the directory `rel` beneath `root` with their own kinds (no link followed).
std::vector<std::pair<std::string, mode_t>> entries_beneath(const Root& root, const std::string& rel) {
  std::vector<std::pair<std::string, mode_t>> out;
  fs::UniqueFd dir(fs::beneath::open_beneath(root.fd(), rel, O_RDONLY | O_DIRECTORY, fs::beneath::Links::None));
  if (!dir) return out;
  for (auto& name : fs::beneath::names_in(dir.get()).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.emplace_back(std::move(name), st.st_mode);
  }
  return out;
}

// Copies a file from the user's store into the session's, both beneath their roots.
void carry_file(const Root& from, const Root& to, const std::string& rel) {
  try {
    auto bytes = from.read_regular(rel);
    if (bytes) to.write(rel, *bytes, {.mode = 0600, .keep_mode = false, .dir_mode = kPrivate});
  } catch (const fs::beneath::Error& e) {
    logger()->warn("Private agent settings: {} not carried over: {}", rel, e.code().message());
  }
}

// Whether a Codex rollout was begun in `worktree` (its "session_meta" header says so).
bool rollout_begun_in(std::string_view bytes, const stdfs::path& worktree) {
  size_t end = bytes.find('\n');
  auto first = pty::CodexJson::parse(bytes.substr(0, end), nullptr, false);
  if (!first.is_object() || pty::json_string_value(first, "type") != "session_meta") return false;
  auto payload = first.find("payload");
  if (payload == first.end()) return false;
  auto cwd = pty::json_string_value(*payload, "cwd");
  return cwd && pty::claude_history_matches_spawn(*cwd, worktree);
}

// The session's own conversations in the user's store, copied into `store` once it replaced the
// link an older directory had there.
void carry_over(std::string_view agent_type, const Layout& l, const stdfs::path& dir, const std::string& store,
                const stdfs::path& worktree) {
  if (!l.user_dir) return;
  std::optional<Root> from;
  try {
    from.emplace(*l.user_dir);
  } catch (const fs::beneath::Error&) {
    return;
  }
  const Root to(dir);
  size_t carried = 0;
  if (agent_type == "claude-code") {
    const std::string project = store + "/" + pty::encode_claude_project_dir(worktree);
    for (const auto& [name, mode] : entries_beneath(*from, project)) {
      if (!S_ISREG(mode) || !name.ends_with(".jsonl")) continue;
      carry_file(*from, to, project + "/" + name);
      ++carried;
    }
  } else if (agent_type == "codex") {
    std::vector<std::string> stack{store};
    while (!stack.empty()) {
      std::string rel = std::move(stack.back());
      stack.pop_back();
      for (const auto& [name, mode] : entries_beneath(*from, rel)) {
        std::string child = rel + "/" + name;
        if (S_ISDIR(mode)) {
          stack.push_back(std::move(child));
          continue;
        }
        if (!S_ISREG(mode) || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
        std::optional<std::string> bytes;
        try {
          bytes = from->read_regular(child);
        } catch (const fs::beneath::Error&) {
          continue;
        }
        if (!bytes || !rollout_begun_in(*bytes, worktree)) continue;
        try {
          to.write(child, *bytes, {.mode = 0600, .keep_mode = false, .dir_mode = kPrivate});
          ++carried;
        } catch (const fs::beneath::Error& e) {
          logger()->warn("Private agent settings: {} not carried over: {}", child, e.code().message());
        }
      }
    }
  }
  logger()->info("Private agent settings: {} conversation file(s) of {} carried over into the session's own store",
                 carried, agent_type);
}

// The session's own conversation stores: a directory each. An older directory's link to the
// user's store is replaced (and the worktree's conversations carried over) at the agent's own
// start; until then the link stays, and nothing of the program's follows it.
void own_stores(std::string_view agent_type, const Layout& l, const stdfs::path& dir,
                const std::optional<stdfs::path>& worktree) {
  const Root root(dir);
  for (const auto& name : l.own_stores) {
    const std::string rel = (l.inner / name).string();
    auto st = root.status(rel);
    if (st && S_ISLNK(st->st_mode)) {
      if (!worktree) continue;
      fs::UniqueFd parent = root.make_dirs(l.inner.string(), kPrivate);
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
        logger()->warn("Private agent settings: the link {} stays: {}", rel, std::strerror(errno));
        continue;
      }
      root.make_dirs(rel, kPrivate);
      carry_over(agent_type, l, dir, rel, *worktree);
    } else if (!st) {
      root.make_dirs(rel, kPrivate);
    }
  }
}

}  // namespace

std::optional<std::string> servers_without_secrets(std::string_view user_file) {
  auto state = user_file.size() <= kMostStateBytes ? parse_state(user_file, true) : std::nullopt;
  if (!state) return std::nullopt;
  each_server(*state, [](const std::string&, codec::Json& entry) { without_secrets(entry); });
  return state->dump(2);
}

stdfs::path session_dir(const stdfs::path& data_dir, std::string_view session_id) {
  return data_dir / "agent-settings" / std::string(session_id);
}

stdfs::path settings_dir(const stdfs::path& data_dir, std::string_view session_id, std::string_view agent_type) {
  return session_dir(data_dir, session_id) / std::string(agent_type);
}

bool has_own_settings(std::string_view agent_type) {
  return agent_type == "claude-code" || agent_type == "codex" || agent_type == "gemini-cli" ||
         agent_type == "opencode";
}

std::shared_ptr<void> watch_sign_in(const stdfs::path& data_dir, std::string_view session_id,
                                    std::string_view agent_type, const Tell& tell) {
  auto layout = layout_of(agent_type);
  if (!layout || !pty::is_plain_conversation_id(session_id)) return nullptr;
  return sign_in_copies::watch(copies_of(*layout, data_dir, session_id, agent_type, tell));
}

std::optional<PrivateSettings> prepare(const stdfs::path& data_dir, std::string_view session_id,
                                       std::string_view agent_type, const std::optional<stdfs::path>& worktree,
                                       const Tell& tell) {
  auto layout = layout_of(agent_type);
  if (!layout) return std::nullopt;
  if (!pty::is_plain_conversation_id(session_id))
    throw Error::internal("The session id cannot name a settings directory");
  const stdfs::path dir = settings_dir(data_dir, session_id, agent_type);
  const stdfs::path servers_mark = session_dir(data_dir, session_id) / (std::string(agent_type) + kServersCheckedMark);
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
      if (!layout->server_files.empty()) mark_servers_checked(servers_mark);
    }
    own_stores(agent_type, *layout, dir, worktree);
    scrub_server_files(*layout, dir, servers_mark);
    sign_in_copies::take(copies_of(*layout, data_dir, session_id, agent_type, tell));
  } catch (const fs::FsError& e) {
    throw Error::internal(fmt::format("Failed to prepare the session's agent settings: {}", e.what()));
  } catch (const fs::beneath::Error& e) {
    throw Error::internal(fmt::format("Failed to prepare the session's agent settings: {} {}: {}", dir.string(),
                                      e.step(), e.code().message()));
  }
  PrivateSettings out;
  out.dir = dir;
  out.env[layout->variable] = dir.string();
  // Caches hold packages that later runs execute (npx's tool servers, opencode's plugins): the
  // session's own, so that nothing the agent puts there runs outside.
  out.env["npm_config_cache"] = (dir / ".npm").string();
  out.env["XDG_CACHE_HOME"] = (dir / ".cache").string();
  if (agent_type == "opencode") {
    // What opencode keeps and later runs (tools in bin/, snapshots), for the agent's process tree
    // and the program's confined runs of opencode for the session alike.
    out.env["XDG_DATA_HOME"] = (dir / ".local/share").string();
    out.env["XDG_STATE_HOME"] = (dir / ".local/state").string();
  }
  return out;
}

}  // namespace vornelith::session_services::private_agent_settings

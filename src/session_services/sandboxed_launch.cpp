#include "session_services/sandboxed_launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "agents/command_resolution.hpp"
#include "agents/tool_settings.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/time.hpp"
#include "environment/agent_entry.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_door.hpp"
#include "environment/git_links.hpp"
#include "environment/session_objects.hpp"
#include "environment/store_objects.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "pty/continuity.hpp"
#include "pty/spawn_env.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_ref_dirs.hpp"
#include "sandbox/env.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/profile_builder.hpp"
#include "sandbox/proxy.hpp"
#include "session_services/private_agent_settings.hpp"
#include "session_services/session_events.hpp"
#include "settings/shared_settings.hpp"
#include "state/database_slot.hpp"
#include "state/sandbox_proxy_slot.hpp"
#include "db/agent_configs.hpp"
#include "db/project_entities.hpp"

namespace vornelith::session_services::sandboxed_launch {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::sandbox"); }

// A line of the session's log ("session:log" too, where the user reads it), for what becomes of
// its sign-in copies.
private_agent_settings::Tell session_log_of(const state::AppState& app, std::string_view session_id) {
  std::weak_ptr<process::ProcessManager> processes = app.processes;
  std::weak_ptr<events::EventHub> hub = app.events;
  return [processes, hub, id = std::string(session_id)](const std::string& text) {
    process::LogLine line{now_rfc3339(), "sign-in", "sign-in", text};
    if (auto p = processes.lock()) p->add_log_line(id, line);
    if (auto h = hub.lock()) events::emit_event(*h, kSessionLog, SessionLogPayload<process::LogLine>{id, line});
  };
}

bool holds(const stdfs::path& dir, const stdfs::path& p) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The checkouts of the registered projects but `project_id`'s (and those holding it): an agent
// of one project reads none of the others' files (their .env among them).
std::vector<std::string> other_checkouts(const state::AppState& app, std::string_view project_id) {
  std::vector<db::Project> projects;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return {};
    try {
      projects = db::list_projects(*app.database_slot->database);
    } catch (const std::exception& e) {
      logger()->warn("Sandbox: cannot list the projects to close their checkouts: {}", e.what());
      return {};
    }
  }
  std::optional<stdfs::path> own;
  for (const auto& p : projects)
    if (p.id == project_id && !p.path.empty()) own = p.path;
  std::vector<std::string> out;
  for (const auto& p : projects) {
    if (p.id == project_id || p.path.empty() || !stdfs::path(p.path).is_absolute()) continue;
    if (own && holds(p.path, *own)) continue;
    out.push_back(p.path);
  }
  return out;
}

// A session id that can name a directory: letters, digits, '-' and '_'.
bool plain_id(std::string_view session_id) {
  return !session_id.empty() && std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Why a walled step may not read `file`, which the store's configuration includes: it is no
// regular file (a read would wait on a FIFO), or it lies where a sandboxed agent can write (every
// session's worktree, the store's session entries and what their git writes beside them,
// `agent_places`), so that the program's git would take its settings (a filter's command, a hooks
// directory) from an agent. Nothing when it may.
std::optional<std::string> refused_include(const stdfs::path& file, const stdfs::path& worktree,
                                           const stdfs::path& common, const std::vector<stdfs::path>& agent_places) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::status(file, ec))) return std::string("is not a regular file");
  const stdfs::path real = stdfs::weakly_canonical(file, ec);
  std::vector<stdfs::path> places{worktree.parent_path(), common / "worktrees", store_refs::session_entries_home(common)};
  places.insert(places.end(), agent_places.begin(), agent_places.end());
  for (const stdfs::path& place : places) {
    if (place.empty()) continue;
    std::error_code place_ec;
    const stdfs::path real_place = stdfs::weakly_canonical(place, place_ec);
    if (holds(place, file) || (!ec && !place_ec && holds(real_place, real)))
      return fmt::format("lies in {}, where a sandboxed agent can write", place.string());
  }
  return std::nullopt;
}

// The session's agent's own git directory made where there is none, brought into step with the
// store's entry (with `put_back`, a HEAD its agent moved too: the agent starts on its session's
// line), and the places watched from now on: without the namespaces, where the agent can rewrite
// its links, they are written back as soon as they change.
void keep_agent_entry(const state::AppState& app, const environment::git_door::SessionRecord& record,
                      bool put_back) {
  environment::agent_entry::make(record);
  environment::agent_entry::follow(record, put_back);
  environment::agent_entry::watch(record, !app.sandbox || !app.sandbox->capability().namespaces);
}

}  // namespace

std::optional<stdfs::path> session_paste_dir(const state::AppState& app, std::string_view session_id) {
  if (!app.data_dir || !plain_id(session_id)) return std::nullopt;
  return *app.data_dir / kPasteDirName / std::string(session_id);
}

std::optional<stdfs::path> session_trust_dir(const std::optional<stdfs::path>& data_dir, std::string_view session_id) {
  if (!data_dir || !plain_id(session_id)) return std::nullopt;
  return *data_dir / kTrustDirName / std::string(session_id);
}

ProxyRegistration::~ProxyRegistration() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->proxy->remove_session(key_);
}

std::optional<stdfs::path> session_git_config(const stdfs::path& data_dir, std::string_view session_id) {
  if (!plain_id(session_id)) return std::nullopt;
  const stdfs::path dir = private_agent_settings::session_dir(data_dir, session_id) / kGitConfigDirName;
  std::error_code ec;
  if (stdfs::is_regular_file(dir / "config", ec)) return dir / "config";
  // The home paths the copy names (the excludes and attributes files) are the steps' already.
  sandbox::SandboxProfile unused;
  return sandbox::write_git_config_copy(dir, unused);
}

sandbox::landlock::RulePlan step_rules(const settings::SharedSettings& shared, const stdfs::path& worktree,
                                       const stdfs::path& git_dir, std::optional<uint32_t> abi,
                                       const std::vector<stdfs::path>& also_writable,
                                       const std::vector<stdfs::path>& readable,
                                       const std::vector<stdfs::path>& agent_places) {
  auto config = settings::read_settings(shared);
  // The same profile as the agent's launch, so that the two name the same places.
  auto profile = sandbox::build_profile(worktree, "", config.sandbox, agents::extra_search_dirs());
  profile.git_dir = git_dir.string();
  // Where the step writes what outgrows its memory: made here, as the walls keep the step from it.
  try {
    environment::session_objects::make_agent_place(git_dir.parent_path().parent_path(), git_dir.filename().string());
  } catch (const std::exception& e) {
    logger()->warn("Sandbox: the objects place of {} is not made: {}", git_dir.string(), e.what());
  }
  sandbox::LaunchProfile places;
  places.worktree_path = profile.worktree_path;
  places.git_dir = profile.git_dir;
  places.tool_dirs = profile.tool_dirs;
  places.user_allowed_paths = profile.user_allowed_paths;
  // libgit2 reads the user's git configuration for every repository it opens.
  for (const auto& file : environment::git_door::user_config_files()) places.user_allowed_paths.push_back(file.string());
  // And the store's configuration with what it includes (the common directory is granted): each
  // included file that exists alone, read-only, never its directory. The rules are made for each
  // step, so a file included, added or replaced since is granted at the next.
  const stdfs::path common = git_dir.parent_path().parent_path();
  for (const auto& file : environment::git_door::store_config_includes(common)) {
    std::error_code ec;
    if (!stdfs::exists(stdfs::status(file, ec))) continue;  // git and libgit2 pass a missing one over
    if (auto why = refused_include(file, worktree, common, agent_places))
      throw Error::invalid_operation(fmt::format("The store's configuration includes {}, which {}: the program does "
                                                 "no git work for a sandboxed session under it",
                                                 file.string(), *why));
    places.user_allowed_paths.push_back(file.string());
  }
  for (const auto& path : readable) places.user_allowed_paths.push_back(path.string());
  return sandbox::landlock::plan_step_rules(places, abi, also_writable);
}

ConfinedCommand confine(const state::AppState& app, std::string_view session_id, const std::string& key,
                        const stdfs::path& dir,
                        std::string_view agent_type, const std::string& command, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra_env, std::optional<uint16_t> session_port,
                        std::string_view project_id, bool serves_port,
                        const std::vector<stdfs::path>& readable, bool agent_terminal) {
  if (!app.sandbox) throw Error::internal("Sandbox not available on this platform");
  auto config = settings::read_settings(*app.settings);
  auto profile = sandbox::build_profile(dir, agent_type, config.sandbox, agents::extra_search_dirs());
  // A session's git directory is its store's entry for it, as recorded, whatever its worktree's
  // `.git` says now (an agent can point that at another session's); the links are written back
  // from the record first.
  if (auto record = environment::git_door::session_record_of(dir)) {
    profile.git_dir = (record->store / "worktrees" / record->short_sid).string();
    try {
      environment::git_door::layout_of(dir);
    } catch (const Error& e) {
      logger()->warn("Sandbox: the git links of session {} stay as found: {}", record->short_sid, e.message());
    }
    // The sandbox hides other sessions' refs by their directories: none of them may lie in the
    // packed-refs file the agent reads (the user's own `git pack-refs --all` in a checkout that is
    // the store puts them there).
    try {
      // The user's own git in this worktree runs none of the repository's hooks from now on: they
      // would run as the user what this agent wrote there.
      ruzorivuv::guard_hook::mark_sandboxed_worktree(record->store, record->short_sid, record->work_tree);
      ruzorivuv::guard_hook::set_maintenance_rules(record->store);
      environment::git_cli::loosen_packed_refs(record->store);
      // Each session's ref directories outside the store's git directory, where only its own
      // sandbox is granted them (a store made before, sessions fetched from another device).
      ruzorivuv::session_ref_dirs::split(record->store);
      // The session's own objects, which alone it reads besides the shared history (a store made
      // before is split first); and whatever the shared refs came to name since (a merge of
      // another session's line in the checkout) copied into that history first.
      ruzorivuv::object_split::split_once(record->store);
      environment::store_objects::ensure_session(stdfs::canonical(record->store), record->short_sid);
      // Where its git writes, outside what every session's sandbox reads of the store.
      environment::session_objects::make_agent_place(stdfs::canonical(record->store), record->short_sid);
      // And the git directory it works in: its own, the store's entry (which the user's git reads
      // for the worktree) being the program's alone.
      keep_agent_entry(app, *record, agent_terminal);
      // What agents' git wrote in their entries before (a store made before those places) is
      // taken out of what this agent reads.
      environment::session_objects::keep_entries(stdfs::canonical(record->store));
      environment::RepoPtr store(environment::git_door::open_checked(record->store));
      environment::store_objects::share(store.get());
      // The top-level files its git reads, `shallow` and `info/*` behind links into directories of
      // their own, so that without the namespaces the sandbox is granted them and not the whole
      // git directory.
      if (!environment::git_links::place_top_files(stdfs::canonical(record->store)))
        logger()->warn("Sandbox: the store {} keeps its config, packed-refs, shallow or info files in their places "
                       "(a lock held or not movable): the agent of session {} reads them until the user's git "
                       "replaces them",
                       record->store.string(), record->short_sid);
    } catch (const std::exception& e) {
      throw Error::internal("Sandbox: the store of session " + record->short_sid +
                            " could not be made ready for it (its refs loose and its objects its own): " + e.what());
    }
  }
  sandbox::add_command_dirs(command, profile);
  for (const auto& path : readable) profile.user_allowed_paths.push_back(path.string());
  const private_agent_settings::Tell tell = session_log_of(app, session_id);
  auto own = private_agent_settings::prepare(app.data_dir.value_or(paths::data_dir()), session_id, agent_type,
                                             agent_terminal ? std::optional<stdfs::path>(dir) : std::nullopt, tell);
  if (own) {
    sandbox::use_private_settings(profile, own->dir);
    // A rule on a missing directory grants nothing: the agent's own storage (opencode's, that its
    // confined export and import use) is made here, as the agent would make it unconfined.
    for (const auto& d : profile.agent_config_dirs) {
      std::error_code ec;
      stdfs::create_directories(d, ec);
    }
    // The tool server's registration, current in the agent's own settings whatever they hold.
    if (app.agent_tool_settings) app.agent_tool_settings->register_in_own_settings(std::string(agent_type), own->dir);
  }
  // The user's git configuration, as a copy of the session's own without its credentials: the home
  // that holds the user's files is closed, and git stops on a configuration file it cannot read.
  std::optional<stdfs::path> git_config;
  if (plain_id(session_id)) {
    const stdfs::path git_dir =
        private_agent_settings::session_dir(app.data_dir.value_or(paths::data_dir()), session_id) / kGitConfigDirName;
    git_config = sandbox::write_git_config_copy(git_dir, profile);
    // The store's own configuration the same way: its namespace shows the copy in its place (a
    // token in a remote's URL, an extra header), and without one an empty file.
    std::optional<stdfs::path> store_config;
    if (auto common = sandbox::landlock::linked_worktree_common_dir(profile.worktree_path, profile.git_dir))
      store_config = sandbox::write_store_config_copy(git_dir / kStoreConfigDirName, *common, profile);
    if (store_config) profile.store_config = store_config->string();
    if (git_config || store_config) profile.user_allowed_paths.push_back(git_dir.string());
  }
  // The terminal puts the git shim first on PATH; the store home that usually holds it is closed
  // to the agent, so it gets its own rule.
  if (auto shim = ruzorivuv::repo_path::git_shim_dir()) profile.tool_dirs.push_back(shim->string());
  if (app.data_dir) {
    std::error_code ec;
    auto sources = *app.data_dir / "library-sources";
    stdfs::create_directories(sources, ec);
    profile.user_allowed_paths.push_back(sources.string());
  }
  // The session's pasted images, readable by its agents alone.
  if (auto pastes = session_paste_dir(app, session_id)) {
    std::error_code ec;
    stdfs::create_directories(*pastes, ec);
    stdfs::permissions(*pastes, stdfs::perms::owner_all, ec);
    profile.user_allowed_paths.push_back(pastes->string());
  }
  // The session's own approvals of its worktree's tool-manager files, for its confined runs.
  if (auto trust = session_trust_dir(app.data_dir, session_id)) {
    std::error_code ec;
    stdfs::create_directories(*trust, ec);
    stdfs::permissions(*trust, stdfs::perms::owner_all, ec);
    profile.user_allowed_paths.push_back(trust->string());
  }
  // The tool server where it really listens (tests give it a port of its own). Once it listens
  // elsewhere its usual port is no longer this program's: whatever the system handed it to (the
  // web remote, another program's server) stays closed, unless the settings list it.
  uint16_t tool_port = 0;
  if (app.tool_server) {
    std::shared_lock lock(app.tool_server->mutex);
    tool_port = app.tool_server->port;
  }
  const auto& listed = config.sandbox.allowed_loopback_ports;
  if (tool_port && tool_port != sandbox::kToolServerPort &&
      std::find(listed.begin(), listed.end(), sandbox::kToolServerPort) == listed.end())
    std::erase(profile.loopback_ports, sandbox::kToolServerPort);
  if (tool_port &&
      std::find(profile.loopback_ports.begin(), profile.loopback_ports.end(), tool_port) == profile.loopback_ports.end())
    profile.loopback_ports.push_back(tool_port);
  // The session's own server answers on loopback, which the proxy variables send direct.
  if (session_port) profile.loopback_ports.push_back(*session_port);
  if (session_port && serves_port) profile.inbound_ports.push_back(*session_port);
  profile.closed_paths = other_checkouts(app, project_id);

  ConfinedCommand out;
  std::optional<sandbox::env::ProxyRegistration> registration;
  if (!profile.allowed_domains.empty()) {
    std::lock_guard lock(app.sandbox_proxy->mutex);
    try {
      auto runtime = app.runtime.lock();
      if (!runtime) throw sandbox::proxy::ProxyError("the network runtime is not running");
      uint16_t port = app.sandbox_proxy->proxy->start(runtime->io());
      // The host's loopback through the proxy at the profile's own ports only, as directly.
      std::string token =
          app.sandbox_proxy->proxy->add_session(key, profile.allowed_domains, profile.loopback_ports, session_port);
      out.registration = std::make_shared<ProxyRegistration>(app.sandbox_proxy, key);
      profile.proxy_port = port;
      registration = sandbox::env::ProxyRegistration{port, std::move(token)};
      logger()->info("Sandbox proxy: registered session {} (port {})", key, port);
    } catch (const sandbox::proxy::ProxyError& e) {
      logger()->warn("Failed to start sandbox proxy for session {}: {}. Network filtering disabled.", key, e.what());
    }
  }
  // The object directory the agent's git writes into (its environment names it) exists before it
  // starts; the store's own objects are read-only to it.
  if (auto dirs = sandbox::env::object_dirs(profile)) {
    std::error_code ec;
    stdfs::create_directories(dirs->own / "pack", ec);
    stdfs::create_directories(dirs->own / "info", ec);
  }
  out.env = sandbox::env::build_clean_env(profile, extra_env, registration);
  // The agent's variable wins over a passed-through one: the user's settings are not the agent's.
  if (own)
    for (const auto& [name, value] : own->env) out.env[name] = value;
  out.env["GIT_CONFIG_GLOBAL"] = git_config ? git_config->string() : "/dev/null";
  // The agent speaks for its own session alone at the tool server: the session's token, never
  // the installation's, whatever the passed-through variables held.
  const std::string token_var(agents::kToolServerTokenVar);
  if (session_id.empty() || !app.session_tokens) out.env.erase(token_var);
  else out.env[token_var] = app.session_tokens->issue(std::string(session_id));
  // A failure from here on drops the registration with `out`.
  out.wrapped = std::make_shared<sandbox::SandboxWrappedCommand>(app.sandbox->wrap_command(command, args, profile));
  out.program = out.wrapped->program();
  out.args = out.wrapped->args();
  // What the run renews of its sign-in reaches the user's file while it runs.
  if (own)
    out.sign_in =
        private_agent_settings::watch_sign_in(app.data_dir.value_or(paths::data_dir()), session_id, agent_type, tell);
  return out;
}

namespace {

// The program's record of the session's places, its paths canonical and its store the repository
// itself (a checkout's `.git`); none for a session it has no record of.
std::optional<environment::git_door::SessionRecord> recorded_places(std::string_view session_id) {
  auto recorded = environment::git_door::session_record(short_sid_for_session_id(session_id));
  if (!recorded) return std::nullopt;
  return environment::git_door::session_record_of(recorded->work_tree);
}

}  // namespace

bool record_sandboxed_worktree(const state::AppState& app, std::string_view session_id) {
  auto record = recorded_places(session_id);
  if (!record) return false;
  ruzorivuv::guard_hook::mark_sandboxed_worktree(record->store, record->short_sid, record->work_tree);
  // What an agent rewrote while the program was not running is written back before any git step.
  environment::git_door::write_back_links(record->work_tree);
  keep_agent_entry(app, *record, true);
  return true;
}

std::map<std::string, std::string> shell_terminal_git_env(const state::AppState& app, std::string_view session_id) {
  std::map<std::string, std::string> env;
  const std::string short_sid = short_sid_for_session_id(session_id);
  auto record = recorded_places(session_id);
  if (!record) return env;
  try {
    ruzorivuv::guard_hook::mark_sandboxed_worktree(record->store, record->short_sid, record->work_tree);
  } catch (const std::exception& e) {
    logger()->warn("Shell terminal of session {}: its worktree is not recorded as sandboxed for the store's hooks: {}",
                   short_sid, e.what());
  }
  try {
    environment::git_door::layout_of(record->work_tree);
  } catch (const std::exception& e) {
    logger()->warn("Shell terminal of session {}: the git links stay as found: {}", short_sid, e.what());
  }
  try {
    keep_agent_entry(app, *record, false);
  } catch (const std::exception& e) {
    logger()->warn("Shell terminal of session {}: its agent's own git directory is not made: {}", short_sid, e.what());
  }
  // The git shim there keeps the user's git in this session's repository out of the repositories
  // the agent nested; the index holds their gitlinks marked from the start.
  const std::filesystem::path entry = record->store / "worktrees" / record->short_sid;
  env[std::string(store_refs::kMarkGitlinksVariable)] = entry.string();
  try {
    environment::git_door::mark_session_gitlinks(record->work_tree);
  } catch (const std::exception& e) {
    logger()->warn("Shell terminal of session {}: its index's gitlinks stay as found: {}", short_sid, e.what());
  }
  if (!app.sandbox || app.sandbox->capability().namespaces) return env;
  env["GIT_DIR"] = entry.string();
  env["GIT_COMMON_DIR"] = record->store.string();
  env["GIT_WORK_TREE"] = record->work_tree.string();
  return env;
}

std::string shell_terminal_notice(const state::AppState& app) {
  std::string text =
      "Vornelith: this session's agent is sandboxed. git here stays out of the repositories it nested in this "
      "worktree (their gitlinks are marked assume-unchanged, status and diff get --ignore-submodules=dirty). "
      "From another shell, git enters a repository nested here that your own git stages (git add), running "
      "its monitor, filters and hooks as you, until Vornelith next reads this worktree";
  if (app.sandbox && !app.sandbox->capability().namespaces)
    text += "; and without the namespaces git there follows the .git file the agent rewrites, until Vornelith "
            "writes it back";
  text += ". Anywhere, git --recurse-submodules, git submodule update and git update-index --really-refresh enter "
          "them, as does git run inside one of them from another shell.\r\n";
  return text;
}

namespace {

// The started one-shot runs, by session id.
struct OneShotRuns {
  std::mutex mutex;
  std::multimap<std::string, pid_t, std::less<>> pids;
};

OneShotRuns& one_shot_runs() {
  static OneShotRuns runs;
  return runs;
}

// One run's listing: its processes leave the list with it.
struct OneShotListing {
  std::string session_id;
  std::mutex mutex;
  std::vector<pid_t> started;
  ~OneShotListing() {
    auto& runs = one_shot_runs();
    std::lock_guard lock(runs.mutex);
    std::lock_guard own(mutex);
    for (pid_t pid : started) {
      auto [b, e] = runs.pids.equal_range(session_id);
      for (auto it = b; it != e; ++it)
        if (it->second == pid) {
          runs.pids.erase(it);
          break;
        }
    }
  }
};

}  // namespace

std::vector<pid_t> one_shot_pids(std::string_view session_id) {
  auto& runs = one_shot_runs();
  std::lock_guard lock(runs.mutex);
  std::vector<pid_t> out;
  auto [b, e] = runs.pids.equal_range(session_id);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::shared_ptr<void> track_one_shot(std::string_view session_id, ProcessOptions& options) {
  auto listing = std::make_shared<OneShotListing>();
  listing->session_id = std::string(session_id);
  std::weak_ptr<OneShotListing> weak = listing;
  auto before = std::move(options.on_start);
  options.on_start = [weak, before](pid_t pid) {
    if (auto l = weak.lock()) {
      auto& runs = one_shot_runs();
      std::lock_guard lock(runs.mutex);
      std::lock_guard own(l->mutex);
      l->started.push_back(pid);
      runs.pids.emplace(l->session_id, pid);
    }
    if (before) before(pid);
  };
  return listing;
}

std::shared_ptr<void> confine_run(const state::AppState& app, const SessionInfo& session, std::string_view run,
                                  const stdfs::path& dir, ProcessOptions& options,
                                  const std::vector<stdfs::path>& readable, bool serves_port) {
  if (!session.sandboxed) return nullptr;
  if (options.argv.empty()) throw Error::internal("No command to confine");
  std::map<std::string, std::string> extra;
  for (const auto& [name, value] : options.env)
    if (value) extra[name] = *value;
  std::optional<uint16_t> port;
  if (session.assigned_port && *session.assigned_port > 0 && *session.assigned_port <= 65535)
    port = static_cast<uint16_t>(*session.assigned_port);
  // A bare name is found the way the application would find it, so that its directory is opened
  // and put on the clean PATH.
  std::string command = options.argv.front();
  if (command.find('/') == std::string::npos)
    if (auto found = agents::resolve_command(command)) command = *found;
  std::vector<std::string> args(options.argv.begin() + 1, options.argv.end());
  auto confined = std::make_shared<ConfinedCommand>(
      confine(app, session.id, session.id + ":" + std::string(run), dir, session.agent_type, command, args, extra,
              port, session.project_id, serves_port, readable));
  logger()->info("Sandbox: the {} run of session {} runs confined", run, session.id);
  options.argv = {confined->program};
  options.argv.insert(options.argv.end(), confined->args.begin(), confined->args.end());
  options.env.clear();
  for (const auto& [name, value] : confined->env) options.env[name] = value;
  options.clear_env = true;
  // The launcher watches the program and ends its whole sandbox when the program ends; a
  // parent-death SIGKILL would end it first and leave what its agent detached running.
  options.at_our_end = ProcessOptions::AtOurEnd::LeftAlone;
  // A forced checkout of the worktree stops it while it runs, as it stops the session's terminals.
  struct Held {
    std::shared_ptr<ConfinedCommand> confined;
    std::shared_ptr<void> listing;
  };
  return std::make_shared<Held>(Held{confined, track_one_shot(session.id, options)});
}

pty::opencode::Confiner opencode_confiner(const state::AppState& app, const SessionInfo& session) {
  if (!session.sandboxed) return {};
  return [&app, session](ProcessOptions& options, const std::vector<stdfs::path>& readable) {
    if (!options.cwd) throw Error::internal("A confined run needs a directory of its own");
    return confine_run(app, session, "opencode", *options.cwd, options, readable);
  };
}

pty::opencode::Runner opencode_runner(const state::AppState& app, const SessionInfo& session) {
  pty::opencode::Runner runner{{}, opencode_confiner(app, session)};
  std::optional<db::AgentConfig> config;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      try {
        config = db::get_agent_config(*app.database_slot->database, session.agent_config_id);
      } catch (const std::exception&) {
        // No configuration to name one: the search path's.
      }
    }
  }
  // Only an executable file: a configuration whose program moved leaves the search path's, as
  // start-up does when it registers the agents.
  struct stat st {};
  if (config && stdfs::path(config->executable_path).is_absolute() &&
      ::stat(config->executable_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
    runner.program = config->executable_path;
  return runner;
}

std::optional<stdfs::path> agent_own_dir(const state::AppState& app, const SessionInfo& session) {
  if (!session.sandboxed || !private_agent_settings::has_own_settings(session.agent_type)) return std::nullopt;
  if (!pty::is_plain_conversation_id(session.id)) return std::nullopt;
  return private_agent_settings::settings_dir(app.data_dir.value_or(paths::data_dir()), session.id,
                                              session.agent_type);
}

std::optional<environment::version_manager::VersionManagerResolver::Confined> tool_confinement(
    const state::AppState& app, const std::optional<SessionInfo>& session) {
  if (!session || !session->sandboxed) return std::nullopt;
  environment::version_manager::VersionManagerResolver::Confined out;
  if (auto dir = session_trust_dir(app.data_dir, session->id)) out.trust_dir = *dir;
  const SessionInfo info = *session;
  out.confine = [&app, info](ProcessOptions& options) {
    return confine_run(app, info, "tool-manager", options.cwd.value_or(std::filesystem::path()), options);
  };
  return out;
}

}  // namespace vornelith::session_services::sandboxed_launch

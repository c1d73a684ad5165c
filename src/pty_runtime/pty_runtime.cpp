#include "pty_runtime/pty_runtime.hpp"

#include <mutex>
#include <shared_mutex>

#include <git2.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/command_resolution.hpp"
#include "agents/system_prompts.hpp"
#include "agents/tool_settings.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/tool_manager_env.hpp"
#include "project_config/loading.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "sandbox/proxy.hpp"
#include "settings/shared_settings.hpp"
#include "session_services/session_services.hpp"
#include "pty/spawn_env.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "common/fs.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "events/phase_timer.hpp"
#include "db/project_entities.hpp"
#include "pty/continuity.hpp"
#include "pty/pty_manager.hpp"
#include "state/database_slot.hpp"
#include "state/sandbox_proxy_slot.hpp"

namespace vornelith::pty_runtime {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::pty"); }

std::string trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The symbolic target of HEAD in the repository at exactly `dir`.
std::optional<std::string> symbolic_head(const stdfs::path& dir) {
  environment::git2_init();
  git_repository* repo = nullptr;
  if (environment::git_door::open_ext(&repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                      nullptr) != 0) return std::nullopt;
  std::optional<std::string> target;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") == 0) {
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) target = git_reference_symbolic_target(head);
    git_reference_free(head);
  }
  git_repository_free(repo);
  return target;
}

// Whether the session manager (when there is one) counts the session as closed.
bool session_is_closed(const state::AppState& app, const std::string& base_session_id) {
  // The manager is asked without the slot's lock held: it takes the database's, which others hold
  // while they take the slot's.
  std::shared_ptr<session_services::SessionManagerApi> manager;
  {
    std::shared_lock slot(app.session_manager->mutex);
    manager = app.session_manager->manager;
  }
  return manager && manager->is_session_closed(base_session_id);
}

// The tool version managers' variables for a session's terminal: only a session found under the
// key itself (a guest or shell key finds none) whose project is known; otherwise nothing.
pty::EnvMap version_manager_env(const state::AppState& app, const std::string& key, const std::string& cwd) {
  bool known = false;
  std::string project_path;
  std::optional<session_services::SessionInfo> sandboxed;
  {
    // The manager is asked without the slot's lock held, and the database's lock is taken after
    // (others hold the database's while they take the slot's).
    std::shared_ptr<session_services::SessionManagerApi> manager;
    {
      std::shared_lock slot(app.session_manager->mutex);
      manager = app.session_manager->manager;
    }
    if (!manager) return {};
    auto session = manager->get_session(key);
    if (!session) return {};
    std::shared_lock database(app.database_slot->mutex);
    if (!app.database_slot->database) return {};
    try {
      project_path = db::get_project(*app.database_slot->database, session->project_id).path;
      known = true;
      if (session->sandboxed) sandboxed = *session;
    } catch (const std::exception&) {
    }
  }
  if (!known || !app.version_manager_resolver) return {};
  // Only marker files the project's development branch holds alike are approved, so that the
  // managers run nothing a session's branch, its base branch or the agent planted.
  app.version_manager_resolver->trust_worktree(
      cwd, project_path, project_config::resolve_dev_prod_branches(project_path).development, sandboxed.has_value());
  return app.version_manager_resolver->resolve_env(cwd, session_services::sandboxed_launch::tool_confinement(app, sandboxed))
      .env_vars;
}

// Whether the session `base` was created sandboxed: as listed, else as its row says; a row that
// cannot be read counts as sandboxed (not known to be unconfined).
bool recorded_sandboxed(const state::AppState& app, const std::string& base,
                        const std::optional<session_services::SessionInfo>& listed) {
  if (listed) return listed->sandboxed;
  if (base.empty() || !app.database_slot) return false;
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return false;
    return db::session_sandboxed(*app.database_slot->database, base).value_or(false);
  } catch (const std::exception& e) {
    logger()->warn("pty_spawn: cannot read whether session {} is sandboxed: {}", base, e.what());
    return true;
  }
}

// The user's shell terminal of the session `base`: its id, "::shell:", then anything.
bool is_shell_of(const std::string& key, const std::string& base) {
  return key.size() > base.size() && key.starts_with(base) && std::string_view(key).substr(base.size()).starts_with("::shell:");
}

// The session the terminal `key` belongs to: its base session, or the sandboxed session whose id
// begins the key followed by ":" in a form of the key's own ("<id>::term9"; any text is a key), so
// that such a terminal runs within that session's walls rather than as no session's.
std::string terminal_session(const state::AppState& app, const std::string& key) {
  std::string base = pty::base_session_id(key);
  const size_t colon = key.find(':');
  if (colon == 0 || colon == std::string::npos || key.compare(0, colon, base) == 0) return base;
  const std::string named = key.substr(0, colon);
  std::optional<session_services::SessionInfo> listed;
  {
    std::shared_lock slot(app.session_manager->mutex);
    if (app.session_manager->manager) listed = app.session_manager->manager->get_session(named);
  }
  return recorded_sandboxed(app, named, listed) ? named : base;
}

// The sandboxed session whose worktree or git entry holds `dir` (the directory itself or any below
// it, by where its path leads): a terminal started there runs what that session's agent wrote, so
// it is that session's terminal whatever its key.
std::optional<std::string> sandboxed_session_holding(const state::AppState& app, const std::string& dir) {
  std::error_code ec;
  const stdfs::path at = stdfs::weakly_canonical(stdfs::absolute(dir, ec), ec);
  if (ec) return std::nullopt;
  for (stdfs::path p = at; !p.empty(); p = p.parent_path()) {
    if (auto record = environment::git_door::session_record_of(p)) {
      std::optional<session_services::SessionInfo> listed;
      {
        std::shared_lock slot(app.session_manager->mutex);
        if (app.session_manager->manager) listed = app.session_manager->manager->get_session(record->session_id);
      }
      if (recorded_sandboxed(app, record->session_id, listed)) return record->session_id;
      return std::nullopt;
    }
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

// Whether the terminal `key` runs sandboxed. A session created sandboxed runs its agents (its own
// and its guests, any terminal of its key) only there: without the flag they take its value, and
// an explicit false is refused, as what an unconfined agent runs of what the sandboxed one wrote in
// the worktree (project settings with hooks, tool servers) would run outside. The user's shell
// terminal of the session stays the user's: there only an explicit true counts.
bool spawn_sandboxed(const state::AppState& app, const std::string& key, const std::string& base,
                     const std::optional<session_services::SessionInfo>& session, std::optional<bool> asked) {
  if (is_shell_of(key, base) || !recorded_sandboxed(app, base, session)) return asked.value_or(false);
  if (asked == false)
    throw Error::invalid_operation(
        "Cannot start the agent outside the sandbox: this session was created sandboxed, and its agents run only "
        "sandboxed. Start it without \"sandboxed\": false, or create a session without the sandbox.");
  return true;
}

}  // namespace

std::vector<std::string> codex_add_dir_args(const std::optional<stdfs::path>& dir, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!dir) return out;
  std::vector<stdfs::path> dirs;
  environment::git2_init();
  git_repository* repo = nullptr;
  if (environment::git_door::open_ext(&repo, dir->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    pty::push_unique_canonicalized_path(dirs, git_repository_path(repo));
    pty::push_unique_canonicalized_path(dirs, git_repository_commondir(repo));
    git_repository_free(repo);
  }
  auto canonical = [](const stdfs::path& p) {
    std::error_code ec;
    auto c = stdfs::canonical(p, ec);
    return ec ? p : c;
  };
  for (const auto& d : dirs) {
    stdfs::path wanted = canonical(d);
    bool named = false;
    for (size_t i = 0; i < args.size() && !named; ++i) {
      std::optional<std::string> given;
      if (args[i] == "--add-dir" && i + 1 < args.size()) given = args[i + 1];
      if (args[i].starts_with("--add-dir=")) given = args[i].substr(10);
      if (given && canonical(*given).compare(wanted) == 0) named = true;
    }
    if (!named) {
      out.push_back("--add-dir");
      out.push_back(utf8::to_valid(d.string()));
    }
  }
  return out;
}

std::optional<std::string> current_ruzorivuv_line_id(const stdfs::path& dir) {
  auto target = symbolic_head(dir);
  constexpr std::string_view kPrefix = "refs/vornelith/sessions/";
  if (!target || target->size() <= 23 || !target->starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(*target).substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(slash + 1);
  if (after.size() < 6 || !after.starts_with("lines/")) return std::nullopt;
  std::string_view id = after.substr(6);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool current_review_ref_matches(const stdfs::path& dir, std::string_view short_sid) {
  auto target = symbolic_head(dir);
  return target && *target == fmt::format("refs/vornelith/reviews/{}/at", short_sid);
}

void pty_spawn(const state::AppState& app, const PtySpawnArgs& request) {
  auto& manager = pty_manager(app);
  const std::string& key = request.session_id;
  if (manager.is_running(key)) return;
  events::PhaseTimer timer("session_open");
  std::string base = terminal_session(app, key);

  std::string cwd = request.cwd;
  {
    std::shared_lock slot(app.session_manager->mutex);
    if (app.session_manager->manager) {
      if (auto review = app.session_manager->manager->refresh_pr_review_worktree_if_needed(base)) {
        cwd = utf8::to_valid(review->string());
      }
    }
  }
  timer.mark("pr_refresh");

  const std::string cwd_trimmed = trim(cwd);
  if (cwd_trimmed.empty()) {
    throw Error::invalid_operation(
        "Cannot start the agent: the session has no working directory. Reattach the session from the picker, or "
        "recreate it. (Refusing to spawn with an empty cwd would silently default to your home folder.)");
  }
  std::error_code ec;
  if (!stdfs::is_directory(cwd_trimmed, ec)) {
    throw Error::invalid_operation(fmt::format(
        "Cannot start the agent: the session's working directory does not exist on disk ({}). The session "
        "worktree is broken; recreate the session to recover.",
        cwd_trimmed));
  }
  // A directory of a sandboxed session's makes the terminal that session's (its own shell key
  // stays the user's shell there), whatever session its key names or none.
  for (const std::string& dir : {cwd, cwd_trimmed})
    if (auto holder = sandboxed_session_holding(app, dir); holder && *holder != base) {
      logger()->info("pty_spawn: the terminal {} starts in a directory of the sandboxed session {}: it runs as that "
                     "session's",
                     key, *holder);
      base = *holder;
    }
  if (session_is_closed(app, base)) {
    throw Error::invalid_operation(
        "This session is read-only: its pull request was merged or closed and the branch is no longer available.");
  }

  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock slot(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(base);
  }
  const bool sandboxed = spawn_sandboxed(app, key, base, session, request.sandboxed);
  const std::string agent_type = request.agent_type.value_or("unknown");
  std::vector<std::string> args = request.args;
  if (agent_type == "codex") {
    auto extra = codex_add_dir_args(stdfs::path(request.worktree_path.value_or(cwd)), args);
    args.insert(args.end(), extra.begin(), extra.end());
  }
  logger()->info("pty_spawn: session={}, cmd={} {}, cwd={}, {}x{}, sandboxed={}", key, request.command,
                 codec::Json(args).dump(), cwd, request.cols, request.rows, sandboxed);

  std::optional<pty::EnvMap> env = request.env;
  if (auto resolved = version_manager_env(app, key, cwd); !resolved.empty()) {
    logger()->info("Injecting {} version manager env vars into PTY session {}", resolved.size(), key);
    // The caller's own values win over the managers'.
    if (request.env) {
      for (const auto& [name, value] : *request.env) resolved[name] = value;
    }
    env = std::move(resolved);
  }
  timer.mark("version_manager");

  pty::EnvMap session_env;
  const std::string short_sid = short_sid_for_session_id(base);
  session_env["VORNELITH_SESSION_ID"] = short_sid;
  if (!agent_type.empty() && agent_type != "unknown") session_env["VORNELITH_AGENT_TYPE"] = agent_type;
  std::string mode = "session";
  if (session) {
    if (session->branch_name && !session->branch_name->empty()) session_env["VORNELITH_BRANCH"] = *session->branch_name;
    if (session->base_branch && !session->base_branch->empty()) {
      session_env["VORNELITH_BASE_BRANCH"] = *session->base_branch;
    }
    if (session->pr_number) session_env["VORNELITH_PR_NUMBER"] = std::to_string(*session->pr_number);
    if (session->pr_number && session->pr_state == "open" && current_review_ref_matches(cwd, short_sid)) {
      mode = "review";
    }
  }
  session_env["VORNELITH_MODE"] = mode;
  // The tool server's token, which the agents' registrations name: the session's own in every
  // terminal, sandboxed or not, never the installation's (what a terminal prints is recorded into
  // the store, where other sessions' agents may read it). A sandboxed agent gets it among the extra
  // variables of its clean environment.
  const std::string token_var(agents::kToolServerTokenVar);
  if (app.session_tokens && !base.empty()) session_env[token_var] = app.session_tokens->issue(base);
  if (auto line = current_ruzorivuv_line_id(cwd)) session_env["VORNELITH_LINE_ID"] = *line;
  pty::EnvMap merged = env.value_or(pty::EnvMap{});
  // A caller's token is no terminal's: only the one issued above.
  merged.erase(token_var);
  for (auto& [name, value] : session_env) merged[name] = std::move(value);
  if (agent_type == "claude-code") {
    args.push_back("--append-system-prompt");
    args.emplace_back(agents::system_prompts::render(mode == "review" ? agents::system_prompts::Mode::Review
                                                                      : agents::system_prompts::Mode::Session));
  }
  timer.mark("env");

  // The user's shell terminal of a sandboxed session: the user's git there goes by the program's
  // record of the session's places, never by what the agent wrote in the worktree.
  std::string preface;
  if (!sandboxed && is_shell_of(key, base) && recorded_sandboxed(app, base, session)) {
    for (auto& [name, value] : session_services::sandboxed_launch::shell_terminal_git_env(app, base))
      merged[name] = std::move(value);
    preface = session_services::sandboxed_launch::shell_terminal_notice(app);
  }

  std::string command = request.command;
  std::vector<std::shared_ptr<void>> held;
  // Set once the key is registered with the egress proxy: a spawn that fails after that removes it.
  std::shared_ptr<session_services::sandboxed_launch::ProxyRegistration> registration;
  if (sandboxed) {
    std::optional<uint16_t> session_port;
    if (session && session->assigned_port && *session->assigned_port > 0 && *session->assigned_port <= 65535)
      session_port = static_cast<uint16_t>(*session->assigned_port);
    auto confined = session_services::sandboxed_launch::confine(app, base, key, cwd, agent_type, command, args, merged,
                                                                 session_port, session ? session->project_id : "",
                                                                 true, {}, /*agent_terminal=*/true);
    logger()->info("Sandbox wrapping: {} {} -> {} {}", command, codec::Json(args).dump(), confined.program,
                   codec::Json(confined.args).dump());
    command = confined.program;
    args = confined.args;
    merged = confined.env;
    held.push_back(confined.wrapped);
    held.push_back(confined.sign_in);
    registration = confined.registration;
  }
  std::optional<session_services::SessionInfo> confined_session;
  if (sandboxed) {
    // The runs of opencode that prepare the conversation are confined like the agent, a session
    // unknown here included.
    confined_session = session.value_or(session_services::SessionInfo{});
    confined_session->id = base;
    confined_session->agent_type = agent_type;
    confined_session->sandboxed = true;
  }
  timer.mark("sandbox");

  pty::PtySpawnRequest spawn;
  spawn.data_dir = app.data_dir;
  spawn.key = key;
  spawn.command = command;
  spawn.args = std::move(args);
  spawn.cwd = cwd;
  spawn.agent_type = agent_type;
  spawn.env = std::move(merged);
  spawn.inherit_env = !sandboxed;
  spawn.worktree_path = request.worktree_path;
  spawn.cols = request.cols;
  spawn.rows = request.rows;
  spawn.record = true;
  spawn.preface = std::move(preface);
  // Its conversation is prepared by the opencode the terminal starts, found by its path.
  if (agent_type == "opencode" && request.command.find('/') != std::string::npos)
    spawn.opencode_runs.program = request.command;
  if (confined_session) {
    spawn.opencode_runs.confine = session_services::sandboxed_launch::opencode_confiner(app, *confined_session);
    spawn.agent_own_dir = session_services::sandboxed_launch::agent_own_dir(app, *confined_session);
  }
  manager.spawn(spawn, std::move(held));
  // The terminal's entry stays until the terminal is killed.
  if (registration) registration->keep();
  timer.mark("spawn");
  std::move(timer).emit(*app.events, key, agent_type);
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = key;
  payload["state"] = "idle";
  events::emit_event(*app.events, "session:state_changed", payload);
}

pty::PtyManager& pty_manager(const state::AppState& app) {
  if (!app.pty_manager) throw Error::internal("PTY manager not initialized");
  return *app.pty_manager;
}

void pty_write(const state::AppState& app, std::string_view key, std::string_view bytes, bool submitted) {
  if (session_is_closed(app, pty::base_session_id(key))) {
    throw Error::invalid_operation("This session is read-only: its pull request was merged or closed.");
  }
  pty_manager(app).write(key, bytes, submitted);
}

void pty_resize(const state::AppState& app, std::string_view key, uint16_t cols, uint16_t rows) {
  pty_manager(app).resize(key, cols, rows);
}

void pty_kill(const state::AppState& app, std::string_view key) {
  {
    std::lock_guard lock(app.sandbox_proxy->mutex);
    app.sandbox_proxy->proxy->remove_session(std::string(key));
  }
  pty_manager(app).kill(key);
}

std::optional<pty::AgentState> pty_get_state(const state::AppState& app, std::string_view key) {
  return pty_manager(app).get_state(key);
}

std::string effective_session_scrollback(const state::AppState& app, std::string_view key) {
  std::string live = pty_manager(app).get_scrollback(key);
  std::optional<std::string> stored;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      if (auto blob = db::get_session_terminal_scrollback(*app.database_slot->database, key)) {
        stored = std::string(blob->begin(), blob->end());
      }
    }
  }
  return pty::combine_stored_and_live_scrollback(stored, live);
}

void pty_append_history(const state::AppState& app, std::string_view session_id,
                        const std::vector<pty::TerminalLine>& lines) {
  if (lines.empty()) return;
  if (!app.data_dir) throw Error::internal("Data directory not initialized");
  pty::line_capture::append_to_file(pty::line_capture::history_path(*app.data_dir, session_id), lines);
  codec::Json payload = codec::Json::object();
  payload["sessionId"] = std::string(session_id);
  events::emit_event(*app.events, "runtime:terminal_history_changed", payload);
}

std::optional<std::string> hydrate_terminal_history_from_current_checkpoint(const state::AppState& app,
                                                                            std::string_view session_id) {
  try {
    std::optional<db::Database> database;
    {
      std::shared_lock slot(app.database_slot->mutex);
      database = app.database_slot->database;
    }
    if (!database) return std::nullopt;
    auto state = db::get_session_transactional_state(*database, session_id);
    if (!state || !state->current_checkpoint_id) return std::nullopt;
    git_oid checkpoint;
    if (state->current_checkpoint_id->size() != GIT_OID_HEXSZ ||
        git_oid_fromstr(&checkpoint, state->current_checkpoint_id->c_str()) != 0) {
      return std::nullopt;
    }
    std::optional<session_services::SessionInfo> session;
    {
      std::shared_lock slot(app.session_manager->mutex);
      if (!app.session_manager->manager) return std::nullopt;
      session = app.session_manager->manager->get_session(std::string(session_id));
    }
    if (!session) return std::nullopt;
    auto project = db::get_project(*database, session->project_id);
    if (!project.clone_url || project.clone_url->empty()) return std::nullopt;
    auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project.clone_url);
    if (!bare) return std::nullopt;
    return ruzorivuv::vorn::terminal_history_for_commit(*bare, short_sid_for_session_id(session_id), checkpoint);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<pty::TerminalLine> pty_get_history(const state::AppState& app, std::string_view session_id) {
  if (!app.data_dir) return {};
  const auto path = pty::line_capture::history_path(*app.data_dir, session_id);
  if (auto stored = hydrate_terminal_history_from_current_checkpoint(app, session_id)) {
    std::string local;
    try {
      local = fs::read_file(path);
    } catch (const std::exception&) {
    }
    if (auto merged = pty::merge_checkpoint_terminal_history(*stored, local)) {
      std::error_code ec;
      stdfs::create_directories(path.parent_path(), ec);
      if (ec) throw Error::internal("Failed to create terminal history directory: " + ec.message());
      try {
        fs::atomic_write(path, *merged);
      } catch (const fs::FsError& e) {
        throw Error::internal(std::string("Failed to write terminal history file: ") + e.code.message());
      }
    }
  }
  return pty::line_capture::read_from_file(path);
}

}  // namespace vornelith::pty_runtime

/*
 * Starts and stops a session's startup commands together with the routes that lead to them, and
 * serves the log, shared-command and environment calls around that. A start resolves project and
 * worktree, adds routes, launches the commands and finally marks the domain active and announces
 * it; a stop undoes this. Log lines go from the process tasks through a bounded channel to a
 * detached thread that emits them as events. Shared state lives in AppState, and the small
 * accessors copy a handle out under its lock so that work goes on without it.
 */
#include "session/environments.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/tool_manager_env.hpp"
#include "environment/tool_managers.hpp"
#include "process/process_manager.hpp"
#include "session/environment_logs.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_workspace.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::environments {

namespace {

auto logger() { return log::get("vornelith::session::environments"); }

constexpr std::string_view kStartup = "startup";

// A start's bounded channel of (session id, line). The start and every task of its processes
// hold one sender; it closes once the last copy is gone, and the forwarder ends when it has
// emitted what was left.
struct LogChannel {
  std::mutex mutex;
  // The forwarder sleeps on has_items and the senders on has_room, so neither side wakes its own
  // kind.
  std::condition_variable has_items, has_room;
  std::deque<std::pair<std::string, process::LogLine>> items;
  bool closed = false;
  // Set when the forwarder ends. From then on senders drop their lines instead of waiting for room
  // that nobody would make.
  bool receiver_gone = false;

  void send(const std::string& session_id, const process::LogLine& line) {
    std::unique_lock lock(mutex);
    // A full queue blocks the sender, which slows the process output down to the pace of the
    // forwarder instead of letting memory grow.
    has_room.wait(lock, [&] { return items.size() < kLogChannelCapacity || receiver_gone; });
    if (receiver_gone) return;
    items.emplace_back(session_id, line);
    // The forwarder sleeps only on an empty queue: one wake-up per batch, not per line.
    if (items.size() == 1) has_items.notify_one();
  }
  void close() {
    {
      // Changed under the mutex, so the forwarder cannot test the old value, miss the wake-up and
      // then sleep for good.
      std::lock_guard lock(mutex);
      closed = true;
    }
    has_items.notify_all();
  }
  // Everything queued, oldest first; empty once closed and drained.
  std::deque<std::pair<std::string, process::LogLine>> take() {
    std::unique_lock lock(mutex);
    // Items win over the closed flag: a closed channel still hands out what is queued, and only
    // then returns the empty batch that ends the forwarder.
    has_items.wait(lock, [&] { return !items.empty() || closed; });
    const bool was_full = items.size() >= kLogChannelCapacity;
    // The whole queue is swapped out in one step, so the caller emits its batch without holding
    // the mutex.
    auto taken = std::exchange(items, {});
    if (was_full) has_room.notify_all();  // only a full queue has senders waiting
    return taken;
  }
  void receiver_done() {
    {
      // Flag and queue change together, so senders blocked on a full queue wake, see the flag and
      // return.
      std::lock_guard lock(mutex);
      receiver_gone = true;
      items.clear();
    }
    has_room.notify_all();
  }
};

// The sending half: one token shared by every copy of the sender function.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<LogChannel> c) : channel(std::move(c)) {}
  // Copying is ruled out because each destructor closes the channel: the end of a mere copy would
  // cut off senders still in use.
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { channel->close(); }
  std::shared_ptr<LogChannel> channel;
};

process::LogSender make_sender(const std::shared_ptr<LogChannel>& channel) {
  // Copies of the returned function share this token. Its destructor, and with it close(), runs
  // when the last copy is destroyed, so the number of senders needs no separate count.
  auto token = std::make_shared<SenderToken>(channel);
  return [token](const std::string& session_id, const process::LogLine& line) {
    token->channel->send(session_id, line);
  };
}

// Emits each line as "session:log" until the channel closes. Detached: it holds only shared
// handles, and ends with the last task of the start's processes.
void spawn_forwarder(std::shared_ptr<events::EventHub> hub, std::shared_ptr<LogChannel> channel) {
  std::thread([hub = std::move(hub), channel = std::move(channel)] {
    // An exception that leaves a thread's function terminates the whole program, so everything is
    // caught here.
    try {
      // The lines are emitted outside the channel's mutex, so senders can go on queueing while a
      // batch is being sent. An empty batch ends the loop.
      for (auto batch = channel->take(); !batch.empty(); batch = channel->take())
        for (auto& [session_id, line] : batch)
          events::emit_event(*hub, session_services::kSessionLog,
                             session_services::SessionLogPayload<process::LogLine>{session_id, line});
    } catch (...) {
      logger()->error("Session log forwarder failed: {}", current_error_chain());
    }
    // Reached after a normal end and after a failure. In the second case it is what keeps the
    // process tasks from blocking on a full queue.
    channel->receiver_done();
  }).detach();
}

// The session manager when start-up has made one.
std::shared_ptr<SessionManager> manager_if_any(state::AppState& app) {
  // Gives a null pointer instead of an error when no manager exists. The returned shared pointer
  // keeps the manager alive after the lock is released.
  std::lock_guard lock(app.session_service_slot->mutex);
  return app.session_service_slot->manager;
}

std::optional<db::Database> database_if_any(state::AppState& app) {
  std::shared_lock lock(app.database_slot->mutex);
  return app.database_slot->database;
}

std::shared_ptr<local_domains::DnsServer> dns_server(state::AppState& app) {
  std::shared_lock lock(app.dns_server->mutex);
  return app.dns_server->server;
}

std::shared_ptr<local_domains::ReverseProxy> reverse_proxy(state::AppState& app) {
  std::shared_lock lock(app.reverse_proxy->mutex);
  return app.reverse_proxy->proxy;
}

// The project a session's commands come from: its environment's when it names one.
std::string project_id_of(const db::Database& db, const SessionInfo& session) {
  if (session.environment_id.empty()) return session.project_id;
  return db::get_environment(db, session.environment_id).project_id;
}

std::vector<project_config::ProjectConfigCommand> startup_commands(const project_config::ProjectConfig& config,
                                                                   bool shared_only) {
  std::vector<project_config::ProjectConfigCommand> out;
  // Keeps the order of the project configuration, which is also the order in which the commands
  // are started.
  for (const auto& c : config.commands)
    if (c.type == kStartup && (!shared_only || c.shared)) out.push_back(c);
  return out;
}

// An empty string counts as blank too, since the search finds nothing in it.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

struct ResolvedSession {
  SessionInfo session;
  std::string project_id;
  db::Project project;
  std::filesystem::path worktree;
};

// Steps every operation on a session's worktree shares; the worktree last.
ResolvedSession resolve_session(state::AppState& app, SessionManager& manager, const std::string& session_id,
                                std::optional<project_config::ProjectConfig>* config) {
  // Throws not_found for an unknown session. The result holds a copy of the session, so later
  // changes in the manager do not reach it. A null `config` skips loading the project
  // configuration.
  auto session = manager.get_session(session_id);
  if (!session) throw Error::not_found("Session not found");
  ResolvedSession r{*session, {}, {}, {}};
  {
    // The database handle is dropped at the end of this scope, before the worktree is resolved.
    // That step comes last because it needs the project's clone URL.
    const db::Database db = app.database();
    r.project_id = project_id_of(db, r.session);
    r.project = db::get_project(db, r.project_id);
    if (config) *config = project_config::load_project_config_or_default(r.project.path);
  }
  r.worktree = session_services::session_workspace::resolve_session_process_worktree(app, r.session,
                                                                          r.project.clone_url);
  return r;
}

}  // namespace

// ----- start -----

std::string start_session_domain(state::AppState& app, const std::string& session_id,
                                 const std::optional<std::vector<std::string>>& command_names) {
  auto manager = app.session_service();
  // Filled by resolve_session because its address is passed, which is why it is dereferenced below
  // without a check.
  std::optional<project_config::ProjectConfig> config;
  const auto resolved = resolve_session(app, *manager, session_id, &config);
  const auto& worktree = resolved.worktree;
  const bool web_app = config->web_app;

  std::optional<std::string> subdomain, session_url;
  int32_t port = 0;
  // Other projects get no routes: the port stays 0, the URL stays empty, and the function returns
  // an empty string at its end.
  if (web_app) {
    auto info = manager->get_session_domain_info(session_id);
    // Thrown before any route is added or process started, so a session without a domain leaves
    // nothing behind to undo.
    if (!info) throw Error::not_found("Session has no domain configured");
    subdomain = info->subdomain;
    port = info->port;
    // The DNS server and the proxy are each optional. When one is not running its route is skipped
    // and the start goes on.
    if (auto dns = dns_server(app)) {
      dns->add_route(info->subdomain, "127.0.0.1");
      logger()->info("Added DNS route for session {}: {}.vorn -> {}", session_id, info->subdomain, "127.0.0.1");
    }
    if (auto proxy = reverse_proxy(app)) {
      proxy->add_route(info->subdomain, "127.0.0.1", static_cast<uint16_t>(info->port));
      logger()->info("Added proxy route for session {}: {}.vorn -> localhost:{}", session_id, info->subdomain,
                     info->port);
    }
    session_url = local_domains::local_domain_url(info->subdomain);
  }

  std::optional<std::map<std::string, std::string>> extra_env;
  {
    // A sandboxed session's direnv and mise run in its sandbox, their answer for its confined commands.
    auto resolved_env = app.version_manager_resolver->resolve_env(
        worktree, session_services::sandboxed_launch::tool_confinement(
                      app, resolved.session.sandboxed ? std::optional(resolved.session) : std::nullopt));
    // With no variables found, extra_env stays empty as an optional and does not become an empty
    // map.
    if (!resolved_env.env_vars.empty()) {
      std::vector<std::string> managers;
      for (const auto& m : resolved_env.managers) managers.emplace_back(environment::version_manager::manager_name(m));
      logger()->info("Resolved {} env vars from {} for session domain processes", resolved_env.env_vars.size(),
                     managers);
      extra_env = std::move(resolved_env.env_vars);
    }
  }

  std::vector<project_config::ProjectConfigCommand> selected;
  // Without command_names every startup command is chosen. A list that is present but empty
  // chooses none, and then no logs are cleared and no channel is made.
  for (auto& c : startup_commands(*config, false))
    if (!command_names || std::find(command_names->begin(), command_names->end(), c.name) != command_names->end())
      selected.push_back(std::move(c));

  if (!selected.empty()) {
    // The old lines are cleared and that is announced before the forwarder exists. In the other
    // order a listener could throw away the first lines of the new run.
    app.processes->clear_logs(session_id);
    events::emit_event(*app.events, session::kSessionLogsCleared, codec::Json(session_id));
    const auto logs = session::prepare_logs_dir(worktree);
    auto channel = std::make_shared<LogChannel>();
    spawn_forwarder(app.events, channel);
    // This local copy keeps the channel open while the commands are being launched and goes away
    // at the end of the block. After that only the copies held by the processes' tasks keep the
    // forwarder running.
    auto sender = make_sender(channel);
    // A sandboxed session's commands run what its agent may have written (its package.json, its
    // scripts): they run confined like the agent, with the session's port open to them.
    process::ProcessManager::Confiner confine;
    // For other sessions the confiner stays an empty function, which is also what the test after
    // each start relies on.
    if (resolved.session.sandboxed) {
      // Refers to `app` and to the local worktree path by reference, so it may be called only
      // while this function is running. The session is captured by copy.
      confine = [&app, session = resolved.session, &worktree](ProcessOptions& options) {
        return session_services::sandboxed_launch::confine_run(app, session, "startup", worktree, options, {}, true);
      };
    }
    for (const auto& c : selected) {
      if (blank(c.command)) continue;
      // Each command has its own try, so one that fails to start does not keep the following ones
      // from starting.
      try {
        app.processes->start_process(session_id, c.name, c.command, worktree, port, session_url, extra_env, logs,
                                     sender, confine);
        logger()->info("Started command '{}' for session {}: {}", c.name, session_id, c.command);
        if (confine) {
          process::LogLine line{now_rfc3339(), "system", c.name,
                                fmt::format("'{}' runs confined in the session's sandbox", c.name)};
          // The line takes two ways: to the process manager's log, and through the channel to
          // whoever is listening now. The same pair is used for a failure below.
          app.processes->add_log_line(session_id, line);
          sender(session_id, line);
        }
      } catch (...) {
        const std::string error = to_error(std::current_exception()).display();
        logger()->error("Failed to start command '{}' for session {}: {}", c.name, session_id, error);
        // A failed start is recorded as an "exit" line under the command's name, so it shows up
        // among the session's logs and not only in the application log.
        process::LogLine line{now_rfc3339(), "exit", c.name, fmt::format("Failed to start '{}': {}", c.name, error)};
        app.processes->add_log_line(session_id, line);
        sender(session_id, line);
      }
    }
    logger()->info("Started {} command(s) for session {} (logs at {})", selected.size(), session_id,
                   logs.path.string());
  }

  manager = app.session_service();
  // Also reached when a command failed, since its error was turned into a log line above, and when
  // no command was selected. The flag is set before the event, so a listener that asks back finds
  // the domain active.
  manager->set_session_domain_active(session_id, true);
  events::emit_event(*app.events, session_services::kSessionsUpdated,
                     session_services::SessionDomainActivePayload{session_id, true, subdomain, session_url});
  logger()->info("Started commands for session {} (web_app={})", session_id, web_app);
  events::emit_event(*app.events, session::kSharedCommandsChanged,
                     session::SharedCommandsChangedPayload{resolved.project_id});
  if (web_app) agent_setup::emit_project_env_changed_and_resync_mcp(app, resolved.project_id);
  return session_url.value_or("");
}

// ----- stop -----

void stop_session_domain_impl(state::AppState& app, const std::string& session_id) {
  auto manager = manager_if_any(app);
  // Unlike a start, a stop treats a missing manager or an unknown session as nothing to do and
  // returns quietly.
  if (!manager) return;
  const auto session = manager->get_session(session_id);
  if (!session) return;

  // Shared commands serve all sessions of a project, so what may be stopped depends on whether
  // another session of the same project still has its domain active.
  bool other_active = false;
  for (const auto& s : manager->list_sessions())
    if (s.id != session_id && s.project_id == session->project_id && s.domain_active) other_active = true;

  if (!other_active) {
    app.processes->stop_all_processes(session_id);
  } else {
    // The shared startup commands go on serving the other session.
    std::vector<std::string> shared;
    // Stays empty when the database is closed or the lookup fails. No command then counts as
    // shared, and all of this session's processes are stopped.
    std::optional<std::filesystem::path> repo;
    if (auto db = database_if_any(app)) {
      try {
        repo = db::get_project(*db, project_id_of(*db, *session)).path;
      } catch (...) {
      }
    }
    if (repo) {
      project_config::ProjectConfig config;
      try {
        // A project without a configuration gets the default document; one whose configuration
        // fails to load gets a plain ProjectConfig instead, so the stop still goes through.
        config = project_config::load_project_config(*repo).value_or(project_config::ProjectConfig::default_document());
      } catch (...) {
        config = project_config::ProjectConfig{};
      }
      for (const auto& c : startup_commands(config, true)) shared.push_back(c.name);
    }
    // With "web" and "worker" running and only "web" shared, "worker" is stopped and "web" stays.
    // Names that are no longer in the configuration are stopped as well.
    for (const auto& name : app.processes->process_names(session_id))
      if (std::find(shared.begin(), shared.end(), name) == shared.end())
        app.processes->stop_named_process(session_id, name);
  }

  // Routes are keyed by subdomain alone, so the port is not needed to remove them. A session
  // without a domain skips this part.
  if (auto info = manager->get_session_domain_info(session_id)) {
    if (auto dns = dns_server(app)) {
      dns->remove_route(info->subdomain);
      logger()->info("Removed DNS route for session {}: {}.vorn", session_id, info->subdomain);
    }
    if (auto proxy = reverse_proxy(app)) {
      proxy->remove_route(info->subdomain);
      logger()->info("Removed proxy route for session {}: {}.vorn", session_id, info->subdomain);
    }
  }
  // Cleared before the events go out, so a listener that reads the state back already sees the
  // domain as inactive.
  manager->set_session_domain_active(session_id, false);
  events::emit_event(*app.events, session_services::kSessionsUpdated, session_services::SessionDomainInactivePayload{session_id});
  events::emit_event(*app.events, session::kSharedCommandsChanged,
                     session::SharedCommandsChangedPayload{session->project_id});
  agent_setup::emit_project_env_changed_and_resync_mcp(app, session->project_id);
  logger()->info("Stopped domain for session {}", session_id);
}

bool is_session_domain_active(state::AppState& app, const std::string& session_id) {
  auto info = app.session_service()->get_session_domain_info(session_id);
  // A session without domain information counts as inactive.
  return info && info->active;
}

// ----- logs and retry -----

std::vector<process::LogLine> get_session_logs(state::AppState& app, const std::string& session_id) {
  return app.processes->session_lines(session_id);
}

void clear_session_logs(state::AppState& app, const std::string& session_id) {
  app.processes->clear_logs(session_id);
}

void retry_init_commands(state::AppState& app, const std::string& session_id) {
  auto manager = app.session_service();
  const auto resolved = resolve_session(app, *manager, session_id, nullptr);
  // The exit lines of the previous run are removed before the commands are spawned again, so a
  // line from the new run cannot be removed with them.
  app.processes->remove_exit_lines(session_id);
  manager->spawn_init_commands(session_id, resolved.project.path, resolved.worktree);
}

// ----- shared commands -----

std::vector<SharedCommandStatus> get_shared_commands_status(state::AppState& app, const std::string& project_id) {
  const std::string path = db::get_project(app.database(), project_id).path;
  const auto config =
      project_config::load_project_config(path).value_or(project_config::ProjectConfig::default_document());
  const auto shared = startup_commands(config, true);
  // Without shared commands there is nothing to look up among the sessions, so the manager is not
  // consulted.
  if (shared.empty()) return {};

  std::vector<std::pair<std::string, std::string>> running;
  auto manager = manager_if_any(app);
  if (manager) {
    // Only processes of this project's sessions are considered, since another project may use the
    // same command name.
    std::set<std::string> ids;
    for (const auto& s : manager->list_sessions())
      if (s.project_id == project_id) ids.insert(s.id);
    running = app.processes->process_keys(ids);
  }
  std::vector<SharedCommandStatus> out;
  for (const auto& c : shared) {
    SharedCommandStatus status{c.name, false, std::nullopt, std::nullopt};
    // The pairs are session id and command name. If several sessions run the same command, the
    // first pair found is the one reported.
    auto it = std::find_if(running.begin(), running.end(), [&](const auto& key) { return key.second == c.name; });
    if (it != running.end()) {
      status.running = true;
      status.running_in_session_id = it->first;
      // A match can only come from a list the manager helped to fill, so the manager is not null
      // here. The session may have ended since then, in which case the title stays empty.
      if (auto s = manager->get_session(it->first)) status.running_in_session_title = s->title;
    }
    out.push_back(std::move(status));
  }
  return out;
}

// ----- domains of existing sessions -----

void allocate_project_domains(state::AppState& app, const std::string& project_id) {
  // Only sessions that got a domain in this call are returned, so those that already had one cause
  // no event.
  const auto allocated = app.session_service()->allocate_project_domains(project_id);
  for (const auto& [session_id, subdomain] : allocated)
    events::emit_event(*app.events, session_services::kSessionsUpdated,
                       session_services::SessionDomainAssignedPayload{session_id, subdomain, local_domains::local_domain_url(subdomain)});
}

// ----- environment rows -----

db::Environment get_environment(state::AppState& app, const std::string& id) {
  return db::get_environment(app.database(), id);
}

std::vector<db::Environment> list_environments(state::AppState& app, const std::optional<std::string>& project_id) {
  // The view points into the caller's string, which outlives the query. An empty filter stands for
  // no restriction by project.
  std::optional<std::string_view> filter;
  if (project_id) filter = *project_id;
  return db::list_environments(app.database(), filter);
}

db::Environment create_environment(state::AppState& app, const db::CreateEnvironment& input) {
  // The event follows the write, so a write that throws announces nothing. Updating and deleting
  // keep the same order.
  auto created = db::create_environment(app.database(), input);
  events::emit_event(*app.events, session::kEnvironmentCreated, created);
  return created;
}

db::Environment update_environment(state::AppState& app, const std::string& id, const db::UpdateEnvironment& input) {
  auto updated = db::update_environment(app.database(), id, input);
  events::emit_event(*app.events, session::kEnvironmentUpdated, updated);
  return updated;
}

void delete_environment(state::AppState& app, const std::string& id) {
  db::delete_environment(app.database(), id);
  // The row is gone by now, so the event carries only the id.
  events::emit_event(*app.events, session::kEnvironmentDeleted, session::EnvironmentDeletedPayload{id});
}

}  // namespace vornelith::session::environments

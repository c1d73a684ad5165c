#include "app/startup_tasks.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "common/error.hpp"
#include "common/helper_threads.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "db/session_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_links.hpp"
#include "environment/git_runs.hpp"
#include "environment/sessions_view.hpp"
#include "environment/store_objects.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "process/process_manager.hpp"
#include "projects/project_repository.hpp"
#include "projects/projects.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "sandbox/launcher_record.hpp"
#include "session_services/sandboxed_launch.hpp"
#include "session_services/session_events.hpp"
#include "file_sync/file_sync.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "workspace/base_update.hpp"

namespace vornelith::app {
namespace {

auto logger() { return log::get("vornelith::app"); }

// A background task logs what escapes it and ends; nothing reaches start-up.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (...) {
    logger()->error("{} failed: {}", what, current_error_chain());
  }
}

}  // namespace

namespace startup_tasks {

void watch_active_projects(const state::DatabaseSlot& database, const EnsureWatching& ensure_watching) {
  std::shared_lock slot(database.mutex);
  if (!database.database) return;
  const auto& db = *database.database;
  std::vector<db::Project> projects;
  try {
    projects = db::list_projects(db);
  } catch (...) {
    return;
  }
  std::unordered_set<std::string> handled;
  for (const auto& project : projects) {
    if (handled.count(project.id)) continue;
    int64_t active = 0;
    try {
      active = db::count_active_sessions_for_project(db, project.id);
    } catch (...) {
      continue;
    }
    if (active == 0) continue;
    handled.insert(project.id);
    guarded("Starting file watching", [&] { ensure_watching(project.id, project.path); });
  }
}

void ensure_initial_commits(const environment::ProjectGitAuthLookup& auth, const state::DatabaseSlot& database) {
  std::vector<db::Project> projects;
  {
    std::shared_lock slot(database.mutex);
    if (!database.database) return;
    try {
      projects = db::list_projects(*database.database);
    } catch (...) {
      return;
    }
  }
  for (const auto& project : projects) {
    std::shared_lock slot(database.mutex);
    if (!database.database) continue;
    guarded("Initial commit", [&] {
      projects::ensure_repo_has_initial_commit_for_project(auth, project);
    });
  }
}

namespace {

// The git directories of the projects' stores below `store_home` that are there, each once.
std::vector<std::filesystem::path> project_stores(const state::DatabaseSlot& database,
                                                  const std::filesystem::path& store_home) {
  std::vector<db::Project> projects;
  {
    std::shared_lock slot(database.mutex);
    if (!database.database) return {};
    try {
      projects = db::list_projects(*database.database);
    } catch (...) {
      return {};
    }
  }
  std::vector<std::filesystem::path> out;
  for (const auto& project : projects) {
    if (!project.clone_url || project.clone_url->empty()) continue;
    const auto store = ruzorivuv::repo_path::bare_repo_path_from_url(store_home, *project.clone_url);
    std::error_code ec;
    if (!store || !std::filesystem::is_directory(*store, ec)) continue;
    const std::filesystem::path git_dir = std::filesystem::is_directory(*store / ".git", ec) ? *store / ".git" : *store;
    if (std::find(out.begin(), out.end(), git_dir) == out.end()) out.push_back(git_dir);
  }
  return out;
}

}  // namespace

void split_project_stores(const state::DatabaseSlot& database, const std::filesystem::path& store_home) {
  for (const auto& git_dir : project_stores(database, store_home))
    guarded("Store split", [&] { ruzorivuv::object_split::split_once(git_dir); });
}

void recover_store(const std::filesystem::path& git_dir) {
  namespace objects = environment::store_objects;
  std::error_code ec;
  const std::filesystem::path common = std::filesystem::canonical(git_dir, ec);
  if (ec) return;
  guarded("Store objects", [&] {
    if (size_t n = objects::recover(common); n > 0)
      logger()->info("Store {}: finished forgetting {} session director{}", common.string(), n, n == 1 ? "y" : "ies");
  });
  // What a kill left of the program's git runs there: temporary packs no process holds, a repack's
  // view, refs a maintenance had deleted from packed-refs and not yet written back.
  guarded("Store temporary packs", [&] { environment::git_runs::remove_left_packs(common); });
  guarded("Store repack view", [&] { objects::remove_left_view(common); });
  guarded("Store loosened refs", [&] {
    environment::git_cli::finish_loosening(common.filename() == ".git" ? common.parent_path() : common);
  });
  environment::RepoPtr repo;
  {
    environment::git2_init();
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, common.c_str()) != 0) return;
    repo.reset(raw);
  }
  // A session deleted for good here that a kill cut off, its entry in the outbox written.
  guarded("Store deletions", [&] { ruzorivuv::tombstone::finish_session_deletions(common); });
  // A fetch killed midway: its directory retired, the sessions whose refs it moved checked.
  guarded("Store runs", [&] { ruzorivuv::run_lease::remove_stale(repo.get()); });
  guarded("Store session checks", [&] { objects::finish_session_checks(repo.get()); });
  // A lock of the program's own that a kill left on its config or packed-refs is taken over.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(store_refs::top_files_place(common), ec)) &&
      !environment::git_links::place_top_files(common))
    logger()->debug("Store {}: its config or packed-refs stays at the top for now (a lock held)", common.string());
  // Last: the walk of every session's commits takes a while on a store of long lines (about a
  // tenth of a millisecond a commit the shared history lacks), which nothing above waits for. In
  // the background, as the store's maintenance: seconds of it beside the first steps after a start
  // (a checkpoint, a status) made each of them a third longer. Before each session's walk, a
  // foreground step on the store goes first (waited for a bounded time).
  guarded("Store sessions' objects", [&] {
    helper_threads::run_in_background([&] {
      const auto wait = [&] {
        objects::wait_for_foreground(common, objects::kMostForegroundWait, [] { return programs_ending(); });
      };
      for (const auto& sid : objects::sessions_to_complete(repo.get(), wait)) {
        if (programs_ending()) return;
        objects::complete_session(repo.get(), sid);
      }
    });
  });
}

void recover_project_stores(const state::DatabaseSlot& database, const std::filesystem::path& store_home) {
  for (const auto& git_dir : project_stores(database, store_home))
    guarded("Store recovery", [&] { recover_store(git_dir); });
}

void cleanup_orphan_worktrees(const state::SessionServiceSlot& sessions) {
  // The slot is written once, at start-up: the manager is taken out rather than the slot's lock
  // held through the sweep, which would hold up every command that asks for the manager.
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(sessions.mutex);
    manager = sessions.manager;
  }
  if (manager) {
    logger()->info("Cleaning up orphan session directories...");
    guarded("Orphan worktree clean-up", [&] { manager->cleanup_orphan_worktrees(); });
  }
  logger()->info("Background startup tasks complete");
}

void end_leftover_launchers(state::AppState& app) {
  std::filesystem::path dir;
  try {
    dir = paths::data_dir() / sandbox::launcher_record::kDirName;
  } catch (const std::exception&) {
    return;
  }
  const auto ended = sandbox::launcher_record::end_leftovers(dir, ::getpid());
  if (ended.empty()) return;
  auto manager = app.session_service();
  const auto sessions = manager ? manager->list_sessions() : std::vector<session_services::SessionInfo>{};
  for (const auto& record : ended) {
    const std::string text = fmt::format(
        "Ended the sandboxed processes an earlier run of the program left running (launcher pid {})", record.pid);
    logger()->warn("{} in {}", text, record.worktree);
    const std::string sid = std::filesystem::path(record.worktree).filename().string();
    for (const auto& session : sessions)
      if (!sid.empty() && short_sid_for_session_id(session.id) == sid) manager->emit_session_log(session.id, "sandbox", text);
  }
}

void settle_interrupted_rebases(state::AppState& app) {
  std::error_code ec;
  bool left = false;
  for (const auto& e : std::filesystem::directory_iterator(paths::data_dir() / "rebases", ec))
    if (std::error_code kind; e.is_directory(kind)) left = true;
  if (!left) return;
  auto manager = app.session_service();
  if (!manager) return;
  const std::filesystem::path home = ruzorivuv::repo_path::vornelith_home();
  for (const auto& session : manager->list_sessions()) {
    const std::filesystem::path worktree =
        ruzorivuv::worktree::session_worktree_path(home, short_sid_for_session_id(session.id));
    if (!std::filesystem::exists(worktree / ".git", ec)) continue;
    guarded("Interrupted rebase", [&] {
      if (auto said = environment::GitService::open(worktree.string()).settle_interrupted_rebase()) {
        logger()->warn("{} ({})", *said, session.id);
        manager->emit_session_log(session.id, "git", *said);
      }
    });
  }
}

void record_sandboxed_worktrees(state::AppState& app) {
  auto manager = app.session_service();
  if (!manager) return;
  for (const auto& session : manager->list_sessions())
    if (session.sandboxed)
      guarded("Sandboxed worktree record", [&] { session_services::sandboxed_launch::record_sandboxed_worktree(app, session.id); });
}

void start_one_shot_tasks(state::AppState& app) {
  auto database = app.database_slot;
  auto auth = app.project_git_auth;
  auto sessions = app.session_service_slot;
  std::vector<std::function<void()>> tasks;
  if (auto file_sync = app.file_sync) {
    tasks.emplace_back([database, file_sync] {
      guarded("File watching start-up", [&] {
        watch_active_projects(*database, [&](const std::string& project_id, const std::filesystem::path& repo) {
          file_sync->ensure_watching(project_id, repo);
        });
      });
    });
  }
  tasks.emplace_back([auth, database] { guarded("Initial commits", [&] { ensure_initial_commits(*auth, *database); }); });
  tasks.emplace_back([database] {
    const auto home = ruzorivuv::repo_path::vornelith_home();
    guarded("Store split", [&] { split_project_stores(*database, home); });
    guarded("Store recovery", [&] { recover_project_stores(*database, home); });
  });
  tasks.emplace_back([sessions] { cleanup_orphan_worktrees(*sessions); });
  // What an earlier run's sandboxes left running (a crash) ends, and each session is told.
  tasks.emplace_back([app] {
    guarded("Leftover sandboxes", [&] {
      state::AppState copy = app;
      end_leftover_launchers(copy);
    });
  });
  // A base update an earlier run left unfinished (a crash) is told, not forgotten.
  tasks.emplace_back([app] {
    guarded("Interrupted base updates", [&] {
      state::AppState copy = app;
      workspace::base_update::note_interrupted_runs(copy);
    });
  });
  // A sandboxed session's worktree an earlier version left without its record gets one.
  tasks.emplace_back([app] {
    state::AppState copy = app;
    record_sandboxed_worktrees(copy);
  });
  auto runtime = app.runtime.lock();
  for (auto& task : tasks) {
    if (runtime) {
      boost::asio::post(runtime->blocking(), std::move(task));
    } else {
      task();
    }
  }
}

}  // namespace startup_tasks

namespace {

void handle_idle_session(const std::string& session_id, const IdleWatcherContext& context) {
  logger()->info("All processes exited for session {}; deactivating", session_id);
  auto slot = context.session_manager.lock();
  auto handle = context.handle.lock();
  auto dns_server = context.dns_server.lock();
  auto reverse_proxy = context.reverse_proxy.lock();
  auto database = context.database.lock();
  if (!slot || !handle || !dns_server || !reverse_proxy || !database) return;
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(slot->mutex);
    manager = slot->manager;
  }
  if (!manager) return;
  if (auto info = manager->get_session_domain_info(session_id)) {
    {
      std::shared_lock lock(dns_server->mutex);
      if (dns_server->server) dns_server->server->remove_route(info->subdomain);
    }
    std::shared_lock lock(reverse_proxy->mutex);
    if (reverse_proxy->proxy) reverse_proxy->proxy->remove_route(info->subdomain);
  }
  try {
    manager->set_session_domain_active(session_id, false);
  } catch (...) {
    logger()->error("Failed to deactivate session {}: {}", session_id, to_error(std::current_exception()).display());
    return;
  }
  auto session = manager->get_session(session_id);
  if (!session) return;
  std::optional<std::string> project_to_notify;
  {
    std::shared_lock lock(database->mutex);
    if (session->environment_id.empty()) {
      project_to_notify = session->project_id;
    } else if (database->database) {
      try {
        project_to_notify = db::get_environment(*database->database, session->environment_id).project_id;
      } catch (...) {
      }
    }
    events::emit_event(*handle, session_services::kSessionsUpdated, session_services::SessionDomainInactivePayload{session_id});
  }
  if (!project_to_notify) return;
  if (context.env_changed) {
    context.env_changed(*project_to_notify);
  } else {
    agent_setup::emit_project_env_changed_and_resync_mcp(*handle, *project_to_notify);
  }
}

}  // namespace

void run_session_idle_watcher(process::SessionIdleReceiver idle, const IdleWatcherContext& context) {
  while (auto session_id = idle.recv()) {
    guarded("Session idle handling", [&] { handle_idle_session(*session_id, context); });
  }
}

void run_session_idle_watcher(process::SessionIdleReceiver idle, const IdleWatcherContext& context,
                              std::stop_token stop) {
  // Woken now and then to see the stop request: the channel has no way to be woken from outside.
  while (!stop.stop_requested()) {
    if (auto session_id = idle.recv(std::chrono::milliseconds(200))) {
      guarded("Session idle handling", [&] { handle_idle_session(*session_id, context); });
    } else if (idle.closed()) {
      return;
    }
  }
}

bool start_session_idle_watcher(state::AppState& app) {
  auto idle = app.processes->take_session_idle_rx();
  if (!idle) return false;
  IdleWatcherContext context{app.events, app.session_service_slot, app.dns_server, app.reverse_proxy,
                             app.database_slot, {}};
  // The session slot only weakly: the manager holds the process manager, whose end ends this watcher.
  context.env_changed = [weak_events = std::weak_ptr<events::EventHub>(app.events),
                         weak_database = std::weak_ptr<state::DatabaseSlot>(app.database_slot),
                         sessions = std::weak_ptr<state::SessionManagerSlot>(app.session_manager)](
                            const std::string& project_id) {
    auto events = weak_events.lock();
    auto database = weak_database.lock();
    if (!events || !database) return;
    std::optional<db::Database> db;
    {
      std::shared_lock lock(database->mutex);
      db = database->database;
    }
    std::shared_ptr<session_services::SessionManagerApi> manager;
    if (auto slot = sessions.lock()) {
      std::shared_lock lock(slot->mutex);
      manager = slot->manager;
    }
    agent_setup::emit_project_env_changed_and_resync_mcp(agent_setup::ProjectEnvSources{*events, db, manager}, project_id);
  };
  if (auto runtime = app.runtime.lock()) {
    runtime->spawn_background([idle = *idle, context](std::stop_token stop) {
      run_session_idle_watcher(idle, context, stop);
    });
    return true;
  }
  // Detached: it ends by itself once the process manager is gone.
  std::thread([idle = std::move(*idle), context = std::move(context)]() mutable {
    run_session_idle_watcher(std::move(idle), context);
  }).detach();
  return true;
}

}  // namespace vornelith::app

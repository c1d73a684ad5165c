/*
 * Carries sessions through restore, the clean-up after a delete, and the start and stop of project
 * file watching. A restore checks everything under the database lock, turns the row live, repairs
 * the branch, inserts the in-memory record, clears the store's deletion markers and then builds
 * the response, which makes the worktree if needed. That order matters: refusals must precede the
 * row update, and the branch must be back before the worktree is made from it. Slow or remote work
 * goes to the runtime's blocking pool where there is one, and its failures are logged instead of
 * reaching the caller.
 */
#include "session/session_runtime.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_service.hpp"
#include "environment/worktree_manager.hpp"
#include "session_services/session_workspace.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/push.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "environment/git_cli.hpp"
#include "file_sync/file_sync.hpp"
#include "session/helpers.hpp"
#include "session/session_response.hpp"
#include "session/session_visibility.hpp"
#include "session/picker_api.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::session_runtime {

namespace {

auto logger() { return log::get("vornelith::session::session_runtime"); }

// Strips whitespace at both ends; text of whitespace alone gives an empty string. For two spaces,
// "unknown" and a newline, the first kept index is 2 and the last is 8, so 8 - 2 + 1 = 7
// characters remain.
std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw on a file system error; such a path counts as absent.
  return std::filesystem::exists(p, ec);
}

// Whether a local branch already holds the name a moved-aside branch would get back.
bool local_branch_blocks(const std::filesystem::path& repo, const std::string& name) {
  try {
    // Opened only to see whether it throws. recreate_branch gives up on a repository that cannot
    // be opened this way, so no name can collide there and the restore need not be refused.
    environment::WorktreeManager::open(repo.string());
    return environment::GitService::open(repo.string()).local_branch_exists(name);
  } catch (const std::exception&) {
    // An unreadable repository does not block the restore; the branch work later is best effort as
    // well.
    return false;
  }
}

// Gives the session its branch back under the name it had before the delete; best effort.
void recreate_branch(SessionManager& manager, const DeletedRow& row, const std::filesystem::path& repo,
                     const std::string& name, bool moved_aside) {
  std::optional<environment::WorktreeManager> worktrees;
  try {
    worktrees.emplace(environment::WorktreeManager::open(repo.string()));
  } catch (const std::exception&) {
    return;
  }
  if (moved_aside) {
    // moved_aside is set only when the row has a branch name, so this dereference relies on the
    // caller keeping the two together.
    const auto& aside = *row.branch_name;
    try {
      // The former name is created before the aside branch is deleted. If creation fails, the
      // aside branch still holds the commits; if only the deletion fails, both names exist and the
      // restore goes on.
      worktrees->create_branch_at(aside, name);
      try {
        worktrees->delete_branch(aside, true);
      } catch (const std::exception&) {
      }
      logger()->info("Restored branch {} from {}", name, aside);
    } catch (const std::exception& e) {
      logger()->warn("Failed to restore branch name {} from {}: {}", name, aside, e.what());
    }
  } else {
    try {
      const auto git = environment::GitService::open(repo.string());
      // A local branch that already exists is left as it is. With neither a local nor a remote
      // branch of this name, nothing is created.
      if (!git.local_branch_exists(name) && git.remote_branch_exists(name)) {
        logger()->info("Creating local branch {} from remote for restore", name);
        // The refs are refreshed before the local branch is made from the remote one.
        manager.refresh_base_refs_for_provision(row.project_id, repo, name, "restore branch recreation");
        try {
          environment::GitService::open(repo.string()).create_local_from_remote(name);
        } catch (const std::exception& e) {
          logger()->warn("Failed to create local branch from remote: {}", e.what());
        }
      }
    } catch (const std::exception&) {
    }
  }
  // Runs for both kinds of restore, even when creating the branch failed above; only a repository
  // that could not be opened skips it.
  manager.refresh_base_refs_for_provision(row.project_id, repo, name, "restore");
}

// Removes this device's deleted marker and the session's tombstone in the store, then pushes
// their removal to the store's origin in the background; every failure only leaves them.
void clear_ruzorivuv_deletion_markers_for_restored_session(state::AppState& app, const SessionInfo& session,
                                                           const db::Project& project) {
  session_services::session_workspace::RuzorivuvPaths paths;
  try {
    paths = session_services::session_workspace::resolve_ruzorivuv_paths(app, session.id);
  } catch (const std::exception&) {
    return;
  }
  std::optional<std::string> device;
  {
    // The lock covers only the read of the device id and is released before the store and remote
    // work below.
    std::shared_lock lock(app.database_slot->mutex);
    device = ruzorivuv::device::local_device_id_from_db(
        app.database_slot->database ? &*app.database_slot->database : nullptr);
  }
  // The device marker is keyed by this id, so without one the function stops before clearing
  // anything.
  if (!device) return;
  try {
    // The two clears are caught separately, so a failure on the device marker does not keep the
    // session's tombstone in place.
    ruzorivuv::tombstone::clear_device_deleted(paths.bare_repo_path, paths.short_sid, *device);
  } catch (const std::exception&) {
  }
  try {
    ruzorivuv::tombstone::clear_session_tombstone(paths.bare_repo_path, paths.short_sid);
  } catch (const std::exception&) {
  }
  std::optional<environment::GitRemoteAuth> auth;
  try {
    // Credentials matter only for the push. The local clears above are already done when this
    // fails or finds none.
    auth = session_services::git_provider::resolve_project_git_auth(app, session.project_id);
  } catch (const std::exception&) {
    return;
  }
  if (!auth) return;
  // Without a runtime the outbox entries wait for the next drain.
  auto runtime = app.runtime.lock();
  if (!runtime) return;
  // The task can outlive this call, so it owns copies of the path, ids and URL and the moved
  // credentials, and holds no reference to app or session.
  boost::asio::post(runtime->blocking(), [bare = paths.bare_repo_path, sid = paths.short_sid, device = *device,
                                          auth = std::move(auth), url = project.clone_url.value_or("")]() mutable {
    try {
      ruzorivuv::tombstone::push_device_deleted_clear(bare, sid, device,
                                                      ruzorivuv::publish::PublishAuth::for_project(auth, url));
    } catch (const std::exception& e) {
      // The error text goes through URL redaction before it is logged, as git messages can carry
      // the remote's address.
      logger()->debug("restore: device marker clear push for {} failed: {}", sid,
                      environment::redact_urls_in_text(e.what()));
    }
    try {
      ruzorivuv::tombstone::push_session_tombstone_clear(bare, sid,
                                                         ruzorivuv::publish::PublishAuth::for_project(auth, url));
    } catch (const std::exception& e) {
      logger()->debug("restore: tombstone clear push for {} failed: {}", sid,
                      environment::redact_urls_in_text(e.what()));
    }
  });
}

}  // namespace

// ----- restore ----------------------------------------------------------------------------------------

session_services::SessionResponse restore_session_for_state(state::AppState& app, const std::string& session_id) {
  auto manager = app.session_service();
  const auto& slot = *manager->database_slot();
  DeletedRow row;
  db::Project project;
  std::optional<std::string> branch;
  bool moved_aside = false;
  // Reads row by reference at the time of the call, so it is meaningful only once the deleted row
  // has been loaded.
  const auto worktree = [&] { return helpers::worktree_path(manager->base_dir(), row.project_id, session_id); };
  {
    std::shared_lock lock(slot.mutex);
    if (!slot.database) throw Error::internal("Database not initialized");
    const auto& db = *slot.database;
    auto found = read_deleted_row(db, session_id);
    if (!found) throw Error::not_found(fmt::format("Deleted session not found: {}", session_id));
    row = std::move(*found);
    if (row.branch_name) {
      // A name that was changed at the delete yields the former one and sets moved_aside; any
      // other name is kept unchanged. The checks, the update and the in-memory record below all
      // use branch, not row.branch_name.
      if (auto original = helpers::extract_original_branch_name(*row.branch_name)) {
        branch = original;
        moved_aside = true;
      } else {
        branch = row.branch_name;
      }
      // Only other sessions that are neither closed nor deleted count as a conflict. A session
      // without a branch skips this check.
      if (db.query_one("SELECT id FROM sessions_v2 WHERE branch_name = ?1 AND id != ?2 AND status != 'closed' "
                       "AND deleted_at IS NULL",
                       *branch, session_id)) {
        throw Error::invalid_operation(
            fmt::format("Cannot restore: branch '{}' is used by another active session", *branch));
      }
    }
    // An exception while loading the project leaves before the update, so the session stays
    // deleted.
    project = db::get_project(db, row.project_id);
    // Every refusal comes before the row turns live: a refused restore leaves the session deleted
    // and listed as such, never live without an in-memory record.
    const auto type = trim(row.agent_type);
    if (type.empty() || type == "unknown") {
      throw Error::invalid_operation(
          fmt::format("Cannot restore session {}: agent_type is missing or unresolvable.", session_id));
    }
    // The name matters only when the branch has to be created again. An existing worktree needs no
    // new branch, and a branch that was never moved aside may well still exist locally as the
    // session's own.
    if (branch && moved_aside && !path_exists(worktree()) && local_branch_blocks(project.path, *branch)) {
      throw Error::invalid_operation(fmt::format("Cannot restore: a branch named '{}' already exists", *branch));
    }
    // From here on the row is live, so any new reason to refuse belongs above this statement. A
    // session without a branch keeps a null branch_name.
    db.execute("UPDATE sessions_v2 SET deleted_at = NULL, status = 'ready', branch_name = ?1, updated_at = ?2 "
               "WHERE id = ?3",
               branch, now_rfc3339(), session_id);
  }

  const std::filesystem::path repo = project.path;
  if (branch) {
    // A worktree that survived the delete is registered with the manager and its branch left
    // alone. Otherwise the branch is put back now, so that the materializing call further down can
    // use it.
    if (path_exists(worktree())) {
      manager->trust_worktree(session_id, worktree(), repo);
    } else {
      recreate_branch(*manager, row, repo, *branch, moved_aside);
    }
  }

  SessionInfo info;
  info.id = row.id;
  info.cli_session_id = helpers::resolve_loaded_cli_session_id(row.agent_type, session_id, row.cli_session_id);
  info.agent_config_id = row.agent_config_id;
  info.agent_type = row.agent_type;
  // SessionInfo holds a plain string here, so a row without an environment becomes an empty id.
  info.environment_id = row.environment_id.value_or("");
  info.project_id = row.project_id;
  info.status = SessionStatus::Ready;
  info.model = row.model;
  info.title = row.title;
  info.branch_strategy_name = row.branch_strategy_name;
  info.subdomain = row.subdomain;
  info.assigned_port = row.assigned_port;
  info.domain_active = row.domain_active;
  // The restored name, matching what the update wrote; the aside name from the row must not reach
  // the in-memory record.
  info.branch_name = branch;
  info.base_branch = row.base_branch;
  info.pr_url = row.pr_url;
  info.pr_number = row.pr_number;
  info.pr_state = row.pr_state;
  info.issue_id = row.issue_id;
  info.issue_url = row.issue_url;
  info.issue_title = row.issue_title;
  info.issue_tracker_type = row.issue_tracker_type;
  info.sandboxed = row.sandboxed;
  info.created_at = row.created_at;
  manager->insert_session(info);
  logger()->info("Restored session: {}", session_id);

  // Done before the record lookup below, so that lookup reads the store after the local markers
  // were cleared.
  clear_ruzorivuv_deletion_markers_for_restored_session(app, info, project);

  // The response as the list would show it, with the worktree made again when the store has it.
  std::optional<ruzorivuv::SessionMeta> meta;
  {
    // Scoped so that the lock is gone before response_runtime_context_for_state, which locks this
    // mutex again.
    std::shared_lock lock(app.database_slot->mutex);
    session_visibility::MetaCache cache;
    meta = session_visibility::resolve_session_meta(
        info, cache, app.database_slot->database ? &*app.database_slot->database : nullptr);
  }
  const auto context = session_response::response_runtime_context_for_state(app, info, true);
  auto response = session_response::build_response(info, meta ? &*meta : nullptr, context);
  std::optional<std::filesystem::path> response_worktree;
  if (response.worktree_path) response_worktree = *response.worktree_path;
  // Follows the materializing call above, so the worktree path handed on comes from the finished
  // response; it is empty when the response has none.
  run_post_create_tasks_for_new_worktree(app, *manager, info, response_worktree);
  return response;
}

void spawn_deleted_session_cleanup(state::AppState& app, const SessionInfo& session, const std::string& session_id,
                                   bool delete_remote_branch) {
  std::shared_ptr<SessionManager> manager;
  {
    // The shared pointer is copied under the lock and used after it. The manager stays alive for
    // the call even if the slot is emptied meanwhile.
    std::lock_guard slot(app.session_service_slot->mutex);
    manager = app.session_service_slot->manager;
  }
  if (!manager) return;
  manager->spawn_deleted_session_cleanup(session_id, session, delete_remote_branch);
}

// ----- project file sync ------------------------------------------------------------------------------

void ensure_project_file_sync_watching_for_session(state::AppState& app, const SessionInfo& session) {
  // Held until the function returns, including while the task runs inline, so ensure_watching must
  // not need this mutex exclusively.
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  db::Project project;
  try {
    project = db::get_project(*app.database_slot->database, session.project_id);
  } catch (const std::exception&) {
    return;
  }
  if (!app.file_sync) return;
  // Captures copies, since on the pool it may run after this function has returned. Catching
  // inside the task keeps a failed start from reaching the caller on the inline path too.
  auto task = [file_sync = app.file_sync, project_id = project.id, path = std::filesystem::path(project.path)] {
    try {
      file_sync->ensure_watching(project_id, path);
    } catch (const std::exception& e) {
      logger()->warn("file sync for project {} could not start: {}", project_id, e.what());
    }
  };
  if (auto runtime = app.runtime.lock()) {
    boost::asio::post(runtime->blocking(), std::move(task));
  } else {
    task();
  }
}

void stop_project_file_sync_if_no_active_sessions(state::AppState& app, const std::string& project_id) {
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) return;
  int64_t active = 0;
  try {
    active = db::count_active_sessions_for_project(*app.database_slot->database, project_id);
  } catch (const std::exception&) {
    // A count that fails is not taken as zero, so the watcher stays.
    return;
  }
  if (active != 0 || !app.file_sync) return;
  // Removing the project's watcher stops it; the manager logs that it stopped.
  app.file_sync->stop_watching(project_id);
}

}  // namespace vornelith::session::session_runtime

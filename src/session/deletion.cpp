// The soft-delete branch namespace, the row a restore of a soft-deleted session reads, and the
// clean-up after a soft delete (store worktree, this device's deleted marker, the remote branch).

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "environment/git_door.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_credentials.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "events/phase_timer.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/push.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session/helpers.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

// Git and push errors can quote the remote address, which may carry credentials, so their text
// goes through the URL redaction before it is logged.
std::string shown(const std::exception& e) { return environment::redact_urls_in_text(e.what()); }

// The commit this session last published to its branch on origin, when the state row says so.
std::optional<std::string> published_anchor(const state::DatabaseSlot& slot, const std::string& session_id) {
  // The lock is taken here, so a caller must have released the slot first: one thread may not lock
  // the same shared mutex twice. Both callers in this file read the project path in an inner scope
  // for that reason.
  std::shared_lock lock(slot.mutex);
  if (!slot.database) return std::nullopt;
  try {
    auto row = db::get_session_transactional_state(*slot.database, session_id);
    // An empty anchor counts as none. Together with the failed read below this errs towards
    // keeping the remote branch, because callers delete only when they get an anchor.
    if (row && row->publish_anchor_oid && !row->publish_anchor_oid->empty()) return row->publish_anchor_oid;
  } catch (const std::exception& e) {
    logger()->warn("Reading the publish anchor of session {} failed: {}", session_id, e.what());
  }
  return std::nullopt;
}

}  // namespace

// Deletes refs/heads/<branch> on origin of the repository at `repo_path` when origin still holds
// `anchor` there; the check is made inside the push, so a branch someone pushed to meanwhile is
// never deleted. Nothing when the repository does not open or has no tracking branch.
void delete_remote_branch_at_anchor(const std::string& repo_path, const std::string& session_id,
                                    const std::string& branch, const std::string& anchor,
                                    const std::optional<ForgeToken>& token) {
  // Held in an optional so that only the opening sits inside the try, while the service itself
  // stays usable after it.
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(repo_path));
  } catch (const std::exception&) {
    return;
  }
  if (!git->remote_branch_exists(branch)) return;
  git_oid expected;
  // The anchor becomes the value origin is compared with, so text that does not parse as a commit
  // id leaves nothing to compare and the branch stays.
  if (git_oid_fromstr(&expected, anchor.c_str()) < 0) {
    logger()->warn("Keeping remote branch {} of session {}: its publish anchor {} is not a commit id", branch,
                   session_id, anchor);
    return;
  }
  // Without a token both values stay empty and the push is still attempted, with whatever
  // for_project makes of missing credentials.
  std::optional<environment::GitRemoteAuth> auth;
  std::string clone_url;
  if (token) {
    auth = environment::GitRemoteAuth{token->token, token->is_bitbucket_oauth, token->host};
    clone_url = token->clone_url.value_or("");
  }
  // The push and the reference calls below need a raw libgit2 repository, so the path is opened a
  // second time here. The GitService above serves only the tracking-branch check.
  environment::git2_init();
  git_repository* raw = nullptr;
  if (environment::git_door::open(&raw, repo_path.c_str()) < 0) return;
  // Takes ownership straight after the open, so the early returns below release the handle too.
  environment::RepoPtr repo(raw);
  const std::string ref = "refs/heads/" + branch;
  try {
    // A refspec with an empty source deletes its target: branch "feat/a" becomes
    // ":refs/heads/feat/a". The last argument pairs the same full ref name with the expected
    // commit, so the two must be built from one string.
    ruzorivuv::publish::push_refspecs(repo.get(), {":" + ref},
                                      ruzorivuv::publish::PublishAuth::for_project(auth, clone_url),
                                      {{ref, expected}});
  } catch (const ruzorivuv::publish::RemoteMoved& moved) {
    // actual() may be empty, which is logged as "(nothing)". The function returns in both cases,
    // so the local tracking ref survives whenever the push did not go through.
    logger()->warn("Keeping remote branch {} of session {}: origin has it at {}, not at {} which this session published",
                   branch, session_id, moved.actual() ? environment::oid_to_hex(*moved.actual()) : "(nothing)", anchor);
    return;
  } catch (const std::exception& e) {
    logger()->warn("Failed to delete remote branch {}: {}", branch, shown(e));
    return;
  }
  // The tracking ref goes with it, as a fetch with pruning would do.
  git_reference* tracking = nullptr;
  // A failed lookup just means there is no tracking ref left to remove. git_reference_delete
  // removes the stored ref but not the object in memory, hence the separate free.
  if (git_reference_lookup(&tracking, repo.get(), ("refs/remotes/origin/" + branch).c_str()) == 0) {
    git_reference_delete(tracking);
    git_reference_free(tracking);
  }
  logger()->info("Deleted remote branch {}", branch);
}

// Moves a branch aside by creating the new name at it and then deleting the old one. In this order
// the commits have a ref at each moment. An empty result means the new name could not be created
// and the old branch was left alone; a name is returned even when deleting the old one failed.
std::optional<std::string> SessionManager::rename_branch_for_soft_delete(const environment::WorktreeManager& repo,
                                                                        const std::string& branch) {
  auto logger = log::get("vornelith::session");
  // If listing fails the vector stays empty, so number 1 is tried and creating the branch decides
  // whether that name can be used.
  std::vector<std::string> branches;
  try {
    branches = repo.list_branches();
  } catch (const std::exception&) {
  }
  std::string candidate;
  // Takes the lowest free number for this branch name. With vornelith/deleted/1/feat/x already
  // present, feat/x becomes vornelith/deleted/2/feat/x; if number 1 is later freed, it is handed
  // out again.
  for (uint64_t n = 1;; ++n) {
    candidate = fmt::format("vornelith/deleted/{}/{}", n, branch);
    if (std::find(branches.begin(), branches.end(), candidate) == branches.end()) break;
  }
  try {
    repo.create_branch_at(branch, candidate);
  } catch (const std::exception& e) {
    logger->warn("Failed to rename branch {} to {}: {}", branch, candidate, e.what());
    return std::nullopt;
  }
  try {
    repo.delete_branch(branch, true);
  } catch (const std::exception& e) {
    // Not fatal: the copy exists by now, and the caller needs its name to find the commits again.
    logger->warn("Failed to delete old branch {} after rename: {}", branch, e.what());
  }
  logger->info("Renamed branch {} \u2192 {} for soft delete", branch, candidate);
  return candidate;
}

// Answers only for rows with deleted_at set, so a live session and an unknown id both give an
// empty result. Columns are read by name: a field added below must also be added to the SELECT
// list.
std::optional<DeletedRow> read_deleted_row(const db::Database& db, const std::string& session_id) {
  auto row = db.query_one(
      "SELECT id, cli_session_id, agent_config_id, agent_type, environment_id, project_id, model, title, "
      "branch_strategy_name, subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, pr_number, "
      "pr_state, issue_id, issue_url, issue_title, issue_tracker_type, sandboxed, created_at "
      "FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL",
      session_id);
  if (!row) return std::nullopt;
  DeletedRow d;
  d.id = row->get<std::string>("id");
  d.cli_session_id = row->get<std::optional<std::string>>("cli_session_id");
  d.agent_config_id = row->get<std::string>("agent_config_id");
  d.agent_type = row->get<std::string>("agent_type");
  // No environment is an empty optional here, whereas SessionInfo expresses it as an empty string,
  // so code that turns this row into a session has to convert between the two.
  d.environment_id = row->get<std::optional<std::string>>("environment_id");
  d.project_id = row->get<std::string>("project_id");
  d.model = row->get<std::optional<std::string>>("model");
  d.title = row->get<std::optional<std::string>>("title");
  d.branch_strategy_name = row->get<std::optional<std::string>>("branch_strategy_name");
  d.subdomain = row->get<std::optional<std::string>>("subdomain");
  d.assigned_port = row->get<std::optional<int32_t>>("assigned_port");
  d.domain_active = row->get<bool>("domain_active");
  d.branch_name = row->get<std::optional<std::string>>("branch_name");
  d.base_branch = row->get<std::optional<std::string>>("base_branch");
  d.pr_url = row->get<std::optional<std::string>>("pr_url");
  d.pr_number = row->get<std::optional<int64_t>>("pr_number");
  d.pr_state = row->get<std::optional<std::string>>("pr_state");
  d.issue_id = row->get<std::optional<std::string>>("issue_id");
  d.issue_url = row->get<std::optional<std::string>>("issue_url");
  d.issue_title = row->get<std::optional<std::string>>("issue_title");
  d.issue_tracker_type = row->get<std::optional<std::string>>("issue_tracker_type");
  d.sandboxed = row->get<bool>("sandboxed");
  d.created_at = row->get<std::string>("created_at");
  return d;
}


// ----- clean-up after a soft delete ------------------------------------------------------------------

void SessionManager::cleanup_deleted_session(const std::string& session_id, const SessionInfo& session,
                                             bool delete_remote_branch, bool for_permanent_delete) {
  events::PhaseTimer timer("session_delete_cleanup");
  // Runs for soft and permanent deletes alike. It logs its worktree and marker failures instead of
  // throwing them, so the remote branch step below still gets its turn.
  cleanup_ruzorivuv_worktree(session_id, session.project_id);
  timer.mark("ruzorivuv_worktree_teardown");
  // Needs three things at once: the caller asked for it, the delete is a soft one, and the session
  // has a branch. For a permanent delete the request flag has no effect here.
  if (delete_remote_branch && !for_permanent_delete && session.branch_name) {
    delete_remote_feature_branch(session_id, session.project_id, *session.branch_name);
    timer.mark("remote_branch_delete");
  }
  // emit consumes the timer, hence the move. Without an app handle there is nobody to report to
  // and the timings are dropped.
  if (auto hub = get_app_handle()) std::move(timer).emit(*hub, session_id, std::nullopt);
}

void SessionManager::spawn_deleted_session_cleanup(const std::string& session_id, const SessionInfo& session,
                                                   bool delete_remote_branch) {
  {
    // Counted on the calling thread before the task is spawned, so a wait that starts right after
    // this method returns already sees the clean-up as pending. It is a count and not a flag
    // because clean-ups of one session can overlap.
    std::lock_guard lock(cleanups_mutex_);
    ++cleanups_[session_id];
  }
  // `this` outlives the task: the task set is destroyed, and joined, before the other members.
  tasks_->spawn([this, session_id, session, delete_remote_branch] {
    // Counting down in a destructor releases the waiters even when the clean-up throws. The id
    // refers to the copy captured by the task, which outlives this local object.
    struct Done {
      SessionManager* self;
      const std::string& id;
      ~Done() {
        {
          std::lock_guard lock(self->cleanups_mutex_);
          // The last clean-up removes the entry, because the waiter tests for its absence and not
          // for zero. Two overlapping clean-ups go from 2 to 1, which keeps the entry, and then
          // from 1 to 0, which erases it.
          if (auto it = self->cleanups_.find(id); it != self->cleanups_.end() && --it->second == 0)
            self->cleanups_.erase(it);
        }
        // Waiters for different sessions share this one condition variable, so all of them are
        // woken and each checks its own id. The lock is already released here, so they do not wake
        // just to block on it.
        self->cleanups_done_.notify_all();
      }
    } done{this, session_id};
    cleanup_deleted_session(session_id, session, delete_remote_branch, false);
  });
}

void SessionManager::wait_for_deleted_session_cleanup(const std::string& session_id) {
  // Returns at once when nothing is pending for the session. It must not be called from that
  // session's own clean-up task, whose count drops only after the task's work has ended. The
  // marker push is a task of its own and is not waited for.
  std::unique_lock lock(cleanups_mutex_);
  cleanups_done_.wait(lock, [&] { return !cleanups_.count(session_id); });
}

void SessionManager::cleanup_ruzorivuv_worktree(const std::string& session_id, const std::string& project_id) {
  // The marker lives in the bare store repository, so a project for which no such path can be
  // worked out gets none.
  if (auto bare = tear_down_store_worktree(session_id, project_id)) {
    write_and_push_ruzorivuv_tombstone(*bare, project_id, session_id, short_sid_for_session_id(session_id));
  }
}

// Gives the path of the bare store repository, or nothing when the database is closed, the project
// cannot be read, or its clone URL is missing or maps to no store path.
std::optional<std::filesystem::path> SessionManager::tear_down_store_worktree(const std::string& session_id,
                                                                              const std::string& project_id) {
  std::optional<std::string> clone_url;
  {
    // Held only for the lookup, so that the file work below does not keep writers of the database
    // slot waiting.
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return std::nullopt;
    try {
      clone_url = db::get_project(*database_->database, project_id).clone_url;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!clone_url || clone_url->empty()) return std::nullopt;
  const auto home = ruzorivuv::repo_path::vornelith_home();
  const auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) return std::nullopt;
  const std::string sid = short_sid_for_session_id(session_id);
  try {
    ruzorivuv::worktree::cleanup_session_worktree(*bare, home, sid);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv worktree cleanup failed for session {} (short_sid {}): {}", session_id, sid, shown(e));
  }
  // Returned even when removing the worktree failed, so that the deleted marker is still written.
  return bare;
}

void SessionManager::write_and_push_ruzorivuv_tombstone(const std::filesystem::path& bare_repo,
                                                        const std::string& project_id, const std::string& session_id,
                                                        const std::string& short_sid) {
  // A permanent delete already covers every device, so no marker for this one is added on top of
  // it.
  if (ruzorivuv::tombstone::is_session_permanently_deleted(bare_repo, short_sid)) return;
  std::optional<std::string> device;
  if (get_app_handle()) {
    std::shared_lock slot(database_->mutex);
    device = ruzorivuv::device::local_device_id_from_db(database_->database ? &*database_->database : nullptr);
  }
  if (!device) {
    logger()->warn("ruzorivuv per-device deleted marker skipped for session {} (short_sid {}): device id unavailable",
                   session_id, short_sid);
    return;
  }
  // Written locally before any push is considered. If the write fails there is nothing to publish,
  // so the method stops here.
  try {
    ruzorivuv::tombstone::write_device_deleted(bare_repo, short_sid, *device);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv per-device deleted marker write failed for session {} (short_sid {}): {}", session_id,
                   short_sid, shown(e));
    return;
  }
  if (!get_app_handle()) return;
  std::optional<environment::GitRemoteAuth> auth;
  std::optional<std::string> clone_url;
  try {
    // Credentials are resolved before the slot is locked, so none of that work runs under the
    // lock.
    auth = resolve_project_git_auth(project_id);
    std::shared_lock slot(database_->mutex);
    if (database_->database) clone_url = db::get_project(*database_->database, project_id).clone_url;
  } catch (const std::exception&) {
    return;
  }
  // Without credentials the marker stays pending in the outbox for the store sync.
  if (!auth || !clone_url) return;
  // The task captures copies and not the manager. A failed push is logged at debug level only,
  // since the marker is already in the local store and goes out with a later sync.
  tasks_->spawn([bare_repo, short_sid, session_id, device = *device, auth = *auth, url = *clone_url] {
    try {
      ruzorivuv::tombstone::push_device_deleted(bare_repo, short_sid, device,
                                                ruzorivuv::publish::PublishAuth::for_project(auth, url));
    } catch (const std::exception& e) {
      logger()->debug("ruzorivuv per-device deleted marker push for session {} failed (will retry on next sync): {}",
                      session_id, shown(e));
    }
  });
}

void SessionManager::delete_remote_feature_branch(const std::string& session_id, const std::string& project_id,
                                                  const std::string& branch) {
  std::string repo_path;
  {
    // This scope must end before published_anchor is called below, which locks the same mutex
    // again.
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return;
    try {
      repo_path = db::get_project(*database_->database, project_id).path;
    } catch (const std::exception& e) {
      logger()->warn("Skipping remote branch delete for session {}: project lookup failed: {}", session_id, e.what());
      return;
    }
  }
  try {
    // Checked before the anchor, so a protected branch stays on origin even when this session did
    // publish to it.
    helpers::reject_protected_branch(repo_path, branch);
  } catch (const Error&) {
    logger()->warn("Skipping remote branch delete for session {}: '{}' is a protected branch", session_id, branch);
    return;
  }
  // Only the commit this session put there may go: a branch it never published (a reviewed pull
  // request's head, say) or one someone pushed to since belongs to someone else.
  auto anchor = published_anchor(*database_, session_id);
  if (!anchor) {
    logger()->warn("Keeping remote branch {} of session {}: this session never published it", branch, session_id);
    return;
  }
  delete_remote_branch_at_anchor(repo_path, session_id, branch, *anchor, forge_token_for_project(project_id));
}

// Works in a fixed order: worktree, local branch, remote branch, leftover directory. git refuses
// to delete a branch that a worktree still has checked out, so the worktree goes first. Returns
// the new name when the branch was moved aside, and nothing when it was deleted outright, was
// protected or could not be renamed. Failures of single steps are logged and the later steps still
// run.
std::optional<std::string> SessionManager::cleanup_session_worktree(const std::string& session_id,
                                                                    const std::string& project_id,
                                                                    const std::optional<std::string>& branch_in,
                                                                    bool delete_remote_branch, bool delete_branch) {
  std::string repo_path;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return std::nullopt;
    try {
      repo_path = db::get_project(*database_->database, project_id).path;
    } catch (const std::exception& e) {
      logger()->warn("Failed to look up project {} for worktree cleanup: {}", project_id, e.what());
      return std::nullopt;
    }
  }
  std::optional<std::string> branch = branch_in;
  if (branch) {
    try {
      helpers::reject_protected_branch(repo_path, *branch);
    } catch (const Error&) {
      logger()->warn("Skipping branch cleanup for session {}: '{}' is a protected branch under current project config",
                     session_id, *branch);
      // Clearing the branch skips the local and the remote step, while the worktree and its
      // directory are still removed.
      branch.reset();
      delete_remote_branch = false;
    }
  }
  std::error_code ec;
  const auto older = base_dir_ / "workspaces" / session_id;
  // A directory under workspaces/<session id> takes precedence over the path from worktree_path.
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present.
  const auto dir = std::filesystem::exists(std::filesystem::symlink_status(older, ec))
                       ? older
                       : helpers::worktree_path(base_dir_, project_id, session_id);
  const std::string name = "session-" + session_id;
  logger()->info("Cleaning up worktree {} (branch {}) for session {}", name,
                 branch ? fmt::format("Some(\"{}\")", *branch) : std::string("None"), session_id);
  std::optional<std::string> renamed;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    try {
      // Opened separately from the branch step, so a failure here does not prevent that step,
      // which opens the repository again and logs its own failure.
      auto repo = environment::WorktreeManager::open(repo_path);
      try {
        repo.remove_worktree(name, true);
      } catch (const std::exception& e) {
        logger()->warn("Failed to remove worktree {}: {}", name, e.what());
      }
    } catch (const std::exception&) {
    }
  }
  if (branch) {
    try {
      auto repo = environment::WorktreeManager::open(repo_path);
      if (delete_branch) {
        try {
          repo.delete_branch(*branch, true);
        } catch (const std::exception& e) {
          logger()->warn("Failed to delete branch {}: {}", *branch, e.what());
        }
      } else {
        renamed = rename_branch_for_soft_delete(repo, *branch);
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to open repo for branch cleanup: {}", e.what());
    }
  }
  if (delete_remote_branch && branch) {
    // Uses the original name, because the rename above happened only in the local repository. A
    // failure of the local step does not hold this one back.
    if (auto anchor = published_anchor(*database_, session_id)) {
      delete_remote_branch_at_anchor(repo_path, session_id, *branch, *anchor, forge_token_for_project(project_id));
    } else {
      logger()->warn("Keeping remote branch {} of session {}: this session never published it", *branch, session_id);
    }
  }
  // Checked again because remove_worktree has normally taken the directory away already.
  // remove_all does not follow links: if the path is a link, the link is removed and its target is
  // kept.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    std::filesystem::remove_all(dir, ec);
    if (ec) logger()->warn("Failed to remove worktree directory {}: {}", dir.string(), ec.message());
  }
  return renamed;
}

}  // namespace vornelith::session

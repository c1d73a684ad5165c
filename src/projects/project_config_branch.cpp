/*
 * Keeps a project's shared document on a git branch of its own and carries it between that local
 * branch, origin and the database. A read fetches, picks the local or the remote copy and falls
 * back to the database rows. An update commits locally first, cleans up after dropped patterns,
 * announces the change and then pushes in the background. If the remote is out of reach, the local
 * commit stays for a later reconcile; if the push is refused, the local branch is reset to the
 * remote. The project row's web_app is a mirror of the document's value and follows it in both
 * directions.
 */
#include "projects/project_config_branch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "projects/copy_pattern_files.hpp"
#include "projects/project_events.hpp"
#include "projects/projects.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_services.hpp"
#include "events/events.hpp"
#include "file_sync/file_sync.hpp"
#include "project_config/from_database.hpp"
#include "common/runtime.hpp"
#include "project_config/loading.hpp"
#include "state/database_slot.hpp"

namespace vornelith::projects {

namespace stdfs = std::filesystem;
using environment::GitRemoteAuth;
using environment::GitService;
using project_config::ProjectConfig;

namespace {

auto logger() { return log::get("vornelith::domain::project_config_branch"); }

const std::string kBranch(project_config::kConfigBranch);
const std::string kLocalRef(project_config::kConfigRef);
// Gives refs/remotes/origin/vornelith/config, the remote branch as last seen; reading it needs no
// network.
const std::string kRemoteRef = "refs/remotes/origin/" + std::string(project_config::kConfigBranch);
const std::string kPath(project_config::kConfigPath);

// A git failure counts the same as a missing document, so callers fall back without telling them
// apart.
std::optional<std::string> read_doc(const GitService& git, const std::string& ref) {
  try {
    return git.read_file_from_ref(ref, kPath);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Text that does not parse counts as no document: a read then turns to the database, an update
// compares against the default document.
std::optional<ProjectConfig> parse_doc(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  try {
    return project_config::parse_project_config_yaml(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<GitService> open_repo(const std::string& path) {
  try {
    return GitService::open(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A network or operating-system failure of libgit2: the remote was not reached, so nothing was
// refused and the local commit waits for the next catch-up.
bool is_unreachable(const Error& e) {
  // Other classes, such as GIT_ERROR_HTTP or GIT_ERROR_SSH, count as a refusal, and the callers
  // then reset the local branch.
  return e.code() == Error::Code::Libgit2 && (e.git2_class() == GIT_ERROR_OS || e.git2_class() == GIT_ERROR_NET);
}

// A failed lookup means no credentials, not an error: fetch and push still go ahead, which is
// enough for a remote that asks for none.
std::optional<GitRemoteAuth> project_auth(const state::AppState& app, const std::string& project_id) {
  try {
    return session_services::git_provider::resolve_project_git_auth(app, project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mirror_web_app(const db::Database& database, const db::Project& row, bool web_app) {
  // Every read of the config comes through here, so an equal value must not cost a write.
  if (row.web_app == web_app) return;
  db::UpdateProject update;
  update.web_app = web_app;
  db::update_project(database, row.id, update);
}

std::string commit_document(const GitService& git, const ProjectConfig& config) {
  std::string yaml;
  try {
    yaml = project_config::to_yaml(config);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to serialize config: ") + e.what());
  }
  return git.commit_to_orphan_branch(kPath, yaml, "Update project config", kBranch);
}

// The project row under the database slot's read lock, none without a database or row.
std::optional<db::Project> read_row(const state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) return std::nullopt;
  try {
    return db::get_project(*app.database_slot->database, project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Posts fn to the blocking pool, or runs it at once on this thread when the runtime is gone.
// Posted work may outlive the caller's frame, so fn must own what it captures.
template <class Fn>
void run_detached(const state::AppState& app, Fn&& fn) {
  if (auto runtime = app.runtime.lock()) {
    boost::asio::post(runtime->blocking(), std::forward<Fn>(fn));
  } else {
    fn();
  }
}

// Commits and pushes the document; the first failure is thrown.
void sync_config_to_orphan_branch(const state::AppState& app, const std::string& project_id,
                                  const std::string& project_path, const ProjectConfig& config) {
  auto git = open_repo(project_path);
  if (!git) return;
  // update_project_config has committed this config once already, but the branch may have been
  // reset to the remote since; this puts the config back on it before the push.
  commit_document(*git, config);
  if (!git->has_origin_remote()) return;
  std::optional<GitRemoteAuth> auth;
  {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return;
    // The result is unused: a missing row makes this throw, which ends the sync before the push.
    // The block releases the lock so that a slow remote does not hold it.
    db::get_project(*app.database_slot->database, project_id);
  }
  auth = project_auth(app, project_id);
  logger()->debug("Config orphan push: token_present={}", auth.has_value());
  try {
    git->push_branch(kBranch, auth, git->tracking_tip(kBranch));
  } catch (const Error& e) {
    logger()->warn("Failed to push config orphan branch: {}", e.what());
    // Nothing was refused, so the local commit and the mirrored web_app both stay.
    if (is_unreachable(e)) throw;
    git->reset_local_to_remote(kBranch);
    // The update has already written its own web_app to the row; after the reset the row must
    // match the remote's document again.
    if (auto remote = parse_doc(read_doc(*git, kRemoteRef))) {
      std::shared_lock lock(app.database_slot->mutex);
      if (app.database_slot->database) {
        try {
          mirror_web_app(*app.database_slot->database, db::get_project(*app.database_slot->database, project_id),
                         remote->web_app);
        } catch (const std::exception& mirror_error) {
          logger()->warn("Failed to restore web_app of project {}: {}", project_id, mirror_error.what());
        }
      }
    }
    // The inner handler has ended by now, so this rethrows the push error, not mirror_error.
    throw;
  }
}

// Turns the outcome into events, as no caller waits for it. An unreachable remote gives only
// config:sync_failed with reverted false; a refused push also sends project:config_updated with
// the row read afresh, since its web_app may have been set back.
void run_background_sync(const state::AppState& app, const std::string& project_id, const std::string& project_name,
                         const std::string& project_path, const ProjectConfig& config) {
  try {
    sync_config_to_orphan_branch(app, project_id, project_path, config);
    return;
  } catch (const Error& e) {
    const bool reverted = !is_unreachable(e);
    logger()->warn("Config orphan branch sync failed (reverted={}): {}", reverted, e.what());
    events::emit_event(*app.events, "config:sync_failed",
                       ProjectConfigSyncFailedPayload{project_id, project_name, e.what(), reverted});
    if (reverted) {
      events::emit_event(*app.events, "project:config_updated",
                         ProjectConfigUpdatedPayload{project_id, read_row(app, project_id)});
    }
  } catch (const std::exception& e) {
    logger()->warn("Config orphan branch sync failed (reverted=true): {}", e.what());
    events::emit_event(*app.events, "config:sync_failed",
                       ProjectConfigSyncFailedPayload{project_id, project_name, e.what(), true});
    events::emit_event(*app.events, "project:config_updated",
                       ProjectConfigUpdatedPayload{project_id, read_row(app, project_id)});
  }
}

// value is quoted in the message while as_branch is what gets tested; the two differ for a prefix,
// which is not a whole branch name.
void check_profile_branch(const std::string& profile, const char* key, const std::string& value,
                          const std::string& as_branch) {
  if (project_config::is_valid_branch_name(as_branch)) return;
  throw Error::invalid_operation(fmt::format("Branch strategy profile '{}': `{}` \"{}\" is not a valid branch name{}",
                                             profile, key, value,
                                             value.starts_with('-') ? " (it may not start with \"-\")" : ""));
}

}  // namespace

std::optional<std::string> select_orphan_config_bytes(const GitService& git, bool has_origin) {
  if (!has_origin) return read_doc(git, kLocalRef);
  const bool ahead = git.is_local_branch_strictly_ahead(kBranch);
  auto remote = read_doc(git, kRemoteRef);
  auto local = read_doc(git, kLocalRef);
  // Commits that are not pushed yet win; taking the remote here would lose an update made while it
  // was out of reach.
  if (ahead) return local ? local : remote;
  if (!remote) return local;
  // The local branch is level, behind or diverged, and the remote decides. So a mere read can move
  // the local branch, and commits on a diverged one are dropped from it.
  git.reset_local_to_remote(kBranch);
  return remote;
}

ProjectConfig get_project_config(state::AppState& app, const std::string& project_id) {
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const db::Database& database = *app.database_slot->database;
  const db::Project row = db::get_project(database, project_id);
  std::optional<ProjectConfig> config;
  if (auto git = open_repo(row.path)) {
    const bool has_origin = git->has_origin_remote();
    if (has_origin) {
      try {
        // A failed fetch is not fatal: the selection below works with the remote state last seen.
        git->fetch_branches({kBranch}, project_auth(app, project_id));
      } catch (const std::exception& e) {
        logger()->debug("get_project_config: fetch of {} failed: {}", kBranch, e.what());
      }
    }
    config = parse_doc(select_orphan_config_bytes(*git, has_origin));
  }
  // Reached without a repository, without a document or with one that does not parse. The result
  // is returned but not committed here.
  if (!config) config = project_config::migrate_from_db(database, project_id);
  try {
    mirror_web_app(database, row, config->web_app);
  } catch (const std::exception& e) {
    logger()->debug("get_project_config: web_app of {} not mirrored: {}", project_id, e.what());
  }
  return config->normalized();
}

void check_branch_strategy_profiles(const ProjectConfig& config) {
  if (!config.git || !config.git->branch_strategies) return;
  for (const auto& [name, profile] : config.git->branch_strategies->profiles) {
    if (profile.base_ref) check_profile_branch(name, "base_ref", *profile.base_ref, *profile.base_ref);
    if (profile.branch_prefix && !profile.branch_prefix->empty()) {
      // The prefix "team/" is tested as "team/x", because git allows no branch name that ends in a
      // slash. An empty prefix is accepted untested.
      check_profile_branch(name, "branch_prefix", *profile.branch_prefix, *profile.branch_prefix + "x");
    }
  }
}

void update_project_config(state::AppState& app, const std::string& project_id, const ProjectConfig& given) {
  // Must come before the check, which looks only at the profiles: normalizing fills them in and
  // drops the separate branch_prefix. The normalized form is also what gets committed.
  const ProjectConfig config = given.normalized();
  check_branch_strategy_profiles(config);
  std::shared_lock lock(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const db::Database& database = *app.database_slot->database;
  const db::Project row = db::get_project(database, project_id);

  // Without an earlier document the default one stands in, so a first config that leaves out
  // ".env" still drops a stored ".env".
  ProjectConfig previous = ProjectConfig::default_document();
  if (auto git = open_repo(row.path)) {
    // Has to be read before the commit below, which replaces the document at this ref.
    if (auto doc = parse_doc(read_doc(*git, kLocalRef))) previous = std::move(*doc);
  }

  // The document first: a commit that fails leaves every stored file in place.
  if (auto git = open_repo(row.path)) commit_document(*git, config);

  std::set<std::string> kept;
  for (const auto& p : config.copy_patterns) kept.insert(p.pattern);
  std::set<std::string> dropped;
  for (const auto& p : previous.copy_patterns) {
    // With .env and local.ini before and only .env now, local.ini is dropped.
    if (!kept.count(p.pattern)) dropped.insert(p.pattern);
  }
  for (const auto& pattern : dropped) {
    try {
      // A failure is only logged, so the remaining patterns are still handled.
      db::delete_copy_pattern_file(database, project_id, pattern);
    } catch (const std::exception& e) {
      logger()->debug("update_project_config: stored file {} not deleted: {}", pattern, e.what());
    }
    // The previous document came from the remote: only a pattern that names a path beneath a
    // worktree is removed there.
    try {
      check_copy_pattern(pattern);
    } catch (const Error&) {
      logger()->warn("update_project_config: not removing invalid pattern {} from worktrees", pattern);
      continue;
    }
    remove_copy_pattern_file_from_worktrees(app, database, project_id, pattern);
  }

  mirror_web_app(database, row, config.web_app);

  // A session whose branch is now the development or production branch is quarantined.
  std::vector<session_services::SessionQuarantinedPayload> quarantine;
  std::shared_ptr<session_services::SessionManagerApi> manager;
  {
    std::shared_lock manager_lock(app.session_manager->mutex);
    // The shared pointer keeps the manager alive after its lock is released, so the sessions are
    // listed without holding that lock.
    manager = app.session_manager->manager;
  }
  if (manager) {
    // Comes after the commit because, when the worktree has no document, this reads the branch
    // just written and so sees the new branch names.
    const auto protected_branches = project_config::resolve_dev_prod_branches(row.path);
    for (const auto& session : manager->list_sessions()) {
      if (session.project_id != project_id || !session.branch_name) continue;
      const std::string& branch = *session.branch_name;
      const bool refused = branch == protected_branches.development ||
                           (protected_branches.production && branch == *protected_branches.production);
      // Sessions that are not refused are sent too: if the config moves from main to dev, a
      // session on dev gets true and one on main gets false, which lifts its earlier state.
      quarantine.push_back({session.id, refused});
    }
  }

  if (app.file_sync && app.file_sync->is_watching(project_id)) {
    run_detached(app, [file_sync = app.file_sync, project_id, path = row.path] {
      file_sync->ensure_watching(project_id, path);
    });
  }

  std::optional<db::Project> updated;
  try {
    // Read again because row dates from before web_app was mirrored. If this fails, the event
    // still goes out, without a row.
    updated = db::get_project(database, project_id);
  } catch (const std::exception&) {
  }
  // The sync started below takes this same mutex and may run on this very thread when the runtime
  // is gone; locking a shared_mutex twice in one thread is undefined.
  lock.unlock();
  for (const auto& q : quarantine) events::emit_event(*app.events, "sessions:updated", q);
  // Sent before the push, so listeners need not wait for the remote; a refused push is followed by
  // a second event with the restored row.
  events::emit_event(*app.events, "project:config_updated", ProjectConfigUpdatedPayload{project_id, updated});

  run_detached(app, [app_copy = app, project_id, name = row.name, path = row.path, config] {
    run_background_sync(app_copy, project_id, name, path, config);
  });
}

// Pushes waiting local commits, then returns the remote's text if it differs from the local copy.
// It does not fetch, so the caller must have done so for new remote changes to be seen.
std::optional<std::string> reconcile_config_branch(const stdfs::path& dir, const std::optional<GitRemoteAuth>& auth) {
  auto git = open_repo(dir.string());
  if (!git) return std::nullopt;
  try {
    if (git->is_local_branch_strictly_ahead(kBranch)) {
      try {
        git->push_branch(kBranch, auth, git->tracking_tip(kBranch));
      } catch (const Error& e) {
        logger()->warn("Failed to push local config to remote: {}", e.what());
        // After a refusal both refs hold the same document, so the comparison below finds no
        // difference.
        if (!is_unreachable(e)) git->reset_local_to_remote(kBranch);
      }
    }
    auto remote = read_doc(*git, kRemoteRef);
    if (!remote) return std::nullopt;
    // A missing local document reads as empty text, so the first document to arrive from the
    // remote counts as a change.
    const std::string local = read_doc(*git, kLocalRef).value_or("");
    if (*remote == local) return std::nullopt;
    // The local branch is not moved here; acting on the text is left to the caller.
    return remote;
  } catch (const std::exception& e) {
    logger()->warn("reconcile_config_branch: {}: {}", dir.string(), e.what());
    return std::nullopt;
  }
}

}  // namespace vornelith::projects

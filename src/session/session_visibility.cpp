/*
 * Decides which store record belongs to a session and whether the session is closed or
 * quarantined. The list works from a per-project context and two caches, one of store records and
 * one of branch lookups, which the caller keeps for one call while holding the database lock. The
 * single-session forms gather the same facts themselves and take the slot's read lock in short
 * steps, so their callers must not hold it. Both closed forms apply the same conditions and end in
 * the same branch check.
 */
#include "session/session_visibility.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "environment/workspace.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/helpers.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::session_visibility {

namespace {

auto logger() { return log::get("vornelith::session::session_visibility"); }

int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// An empty name counts as no branch.
bool has_branch(const SessionInfo& session) { return session.branch_name && !session.branch_name->empty(); }

// "merge" in the project file's git section; anything else, or no readable file, is "pr".
bool is_merge_mode(const std::filesystem::path& repo) {
  try {
    const auto config = project_config::load_project_config(repo);
    return config && config->git && config->git->integration_mode == project_config::IntegrationMode::Merge;
  } catch (const std::exception&) {
    return false;
  }
}

// A missing state, a state without a checkpoint and a failed read all give the same empty result.
// The caller must hold the slot's lock.
std::optional<std::string> published_checkpoint_of(const db::Database& database, const std::string& session_id) {
  try {
    if (auto state = db::get_session_transactional_state(database, session_id)) {
      return state->last_published_checkpoint_id;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Locks the slot itself and returns the project by value, so the result can be used after the lock
// is released.
std::optional<db::Project> project_of(const state::DatabaseSlot& slot, const std::string& project_id) {
  std::shared_lock lock(slot.mutex);
  if (!slot.database) return std::nullopt;
  try {
    return db::get_project(*slot.database, project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ruzorivuv::SessionMeta> resolve_session_meta(const SessionInfo& session, MetaCache& cache,
                                                           const db::Database* database) {
  // Returns before touching the cache, so a call without a database does not leave an empty entry
  // that would hide records later.
  if (!database) return std::nullopt;
  auto entry = cache.find(session.project_id);
  if (entry == cache.end()) {
    std::unordered_map<std::string, ruzorivuv::SessionMeta> records;
    try {
      const auto project = db::get_project(*database, session.project_id);
      // A project without a clone URL has no store path to derive, so it ends up with an empty
      // record set.
      if (project.clone_url && !project.clone_url->empty()) {
        if (auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(),
                                                                      *project.clone_url)) {
          try {
            for (auto& meta : ruzorivuv::SessionMeta::list_in_project(*bare)) {
              // The key is copied before the record is moved. If two records share a short id, the
              // later one in the listing replaces the earlier.
              auto sid = meta.short_sid;
              records.insert_or_assign(std::move(sid), std::move(meta));
            }
          } catch (const std::exception& e) {
            logger()->warn("ruzorivuv: list_in_project({}) for project {} failed: {}", bare->string(),
                           session.project_id, e.what());
            // A failure partway through the loop leaves no partial set behind.
            records.clear();
          }
        }
      }
    } catch (const std::exception&) {
      // A project that cannot be loaded has no records.
    }
    // Empty sets are cached as well. With 40 sessions in a project whose listing fails, the
    // listing is tried and the warning logged once, not 40 times.
    entry = cache.emplace(session.project_id, std::move(records)).first;
  }
  auto found = entry->second.find(short_sid_for_session_id(session.id));
  if (found == entry->second.end()) return std::nullopt;
  // Returns a copy, so the caller's record does not depend on the cache.
  return found->second;
}

std::optional<SessionListProjectContext> build_project_context(const db::Database& database,
                                                               const std::string& project_id, const Clock& clock) {
  const auto start = clock();
  db::Project project;
  try {
    project = db::get_project(database, project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto after_db = clock();
  SessionListProjectContext context;
  context.repo_path = project.path;
  const auto branches = project_config::resolve_dev_prod_branches(context.repo_path);
  context.protected_branches.insert(branches.development);
  // The production branch is optional; without one only the development branch is protected.
  if (branches.production) context.protected_branches.insert(*branches.production);
  const auto after_branches = clock();
  context.merge_mode = is_merge_mode(context.repo_path);
  const auto after_config = clock();
  // Each span is cut to whole milliseconds before adding. Three spans of 83.9 ms count as 83 + 83
  // + 83 = 249 and are not logged, while 100 + 90 + 60 = 250 is.
  const auto db_ms = ms_between(start, after_db);
  const auto resolve_ms = ms_between(after_db, after_branches);
  const auto config_ms = ms_between(after_branches, after_config);
  if (db_ms + resolve_ms + config_ms >= 250) {
    logger()->info("session list context[{}]: db={}ms resolve_branches={}ms config={}ms", project_id, db_ms,
                   resolve_ms, config_ms);
  }
  return context;
}

bool compute_session_closed_from_context(const SessionInfo& session,
                                         const std::optional<std::string>& last_published_checkpoint_id,
                                         SessionListProjectContext& context) {
  // The cheap conditions come first, so the repository is asked only when the answer depends on
  // it. A session needs a branch, a published checkpoint or pull-request number, and a project
  // outside merge mode; it is then closed exactly when its branch is missing.
  if (!has_branch(session)) return false;
  if (!last_published_checkpoint_id && !session.pr_number) return false;
  if (context.merge_mode) return false;
  const auto& branch = *session.branch_name;
  if (auto cached = context.branch_exists.find(branch); cached != context.branch_exists.end()) {
    return !cached->second;
  }
  const bool exists = environment::workspace::branch_exists_in_bare_repo(context.repo_path, branch);
  // Both outcomes are stored, so a missing branch is not looked up again either. The answer holds
  // for the context's lifetime.
  context.branch_exists.emplace(branch, exists);
  return !exists;
}

bool compute_session_closed(const state::DatabaseSlot& slot, const SessionInfo& session) {
  if (!has_branch(session)) return false;
  // An early exit: a session that has neither a pull request nor a checkpoint is answered before
  // the project and its configuration file are read. The lock ends with this block because
  // project_of takes it again.
  if (!session.pr_number) {
    std::shared_lock lock(slot.mutex);
    if (!slot.database || !published_checkpoint_of(*slot.database, session.id)) return false;
  }
  const auto project = project_of(slot, session.project_id);
  if (!project) return false;
  if (is_merge_mode(project->path)) return false;
  std::optional<std::string> published;
  {
    // Read again after the configuration file was loaded without the lock, and this later value
    // decides. For a pull-request session it may be empty without changing the result.
    std::shared_lock lock(slot.mutex);
    if (slot.database) published = published_checkpoint_of(*slot.database, session.id);
  }
  if (!published && !session.pr_number) return false;
  // The repository check runs with no lock held.
  return !environment::workspace::branch_exists_in_bare_repo(project->path, *session.branch_name);
}

bool compute_session_closed(const state::AppState& app, const SessionInfo& session) {
  return compute_session_closed(*app.database_slot, session);
}

bool compute_session_quarantined(const state::DatabaseSlot& slot, const SessionInfo& session) {
  if (!session.branch_name) return false;
  const auto project = project_of(slot, session.project_id);
  if (!project) return false;
  try {
    // The helper reports a protected branch by throwing, so a normal return means not quarantined
    // and an exception is the positive answer. The project is loaded beforehand, outside this try,
    // so that a project that cannot be loaded gives false instead.
    helpers::reject_protected_branch(project->path, *session.branch_name);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

bool compute_session_quarantined(const state::AppState& app, const SessionInfo& session) {
  return compute_session_quarantined(*app.database_slot, session);
}

}  // namespace vornelith::session::session_visibility

// The transactional state of a session: initial pointers, the refresh from git and the store,
// and the behind-base probe.

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "session_services/session_events.hpp"
#include "environment/git_service.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/helpers.hpp"
#include "session/probes.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

Error session_not_found(const std::string& id) { return Error::not_found("Session not found: " + id); }

// HEAD of the live path, or a placeholder that never equals a commit of the remote.
std::string head_value(const std::filesystem::path& live, const std::string& session_id) {
  try {
    return environment::GitService::open(live.string()).head_oid();
  } catch (const std::exception&) {
    return sha256_hex(session_id).substr(0, 40);
  }
}

std::optional<std::string> remote_tip(const environment::GitService& git, const SessionInfo& s) {
  if (!s.branch_name) return std::nullopt;
  try {
    return git.resolve_ref_oid("refs/remotes/origin/" + *s.branch_name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path SessionManager::project_path_for(const std::string& project_id) const {
  std::shared_lock slot(database_->mutex);
  if (!database_->database) throw Error::internal("Database not initialized");
  return db::get_project(*database_->database, project_id).path;
}

std::filesystem::path SessionManager::project_path_for_session(const std::string& session_id) const {
  const auto session = get_session(session_id);
  if (!session) throw session_not_found(session_id);
  return project_path_for(session->project_id);
}

std::filesystem::path SessionManager::live_repo_path_for(const std::filesystem::path& project_path,
                                                         const std::string& project_id,
                                                         const std::string& session_id) const {
  std::error_code ec;
  const auto workspace = base_dir_ / "workspaces" / session_id;
  if (std::filesystem::is_directory(workspace, ec)) return workspace;
  const auto older = helpers::worktree_path(base_dir_, project_id, session_id);
  if (std::filesystem::exists(std::filesystem::symlink_status(older, ec))) return older;
  return project_path;
}

void SessionManager::initialize_session_transactional_state(const std::string& session_id) {
  const auto session = get_session(session_id);
  if (!session) throw session_not_found(session_id);
  const auto project_path = project_path_for(session->project_id);
  const auto head = head_value(live_repo_path_for(project_path, session->project_id, session_id), session_id);
  const std::string base = session->base_branch ? *session->base_branch
                                                : project_config::resolve_dev_prod_branches(project_path).development;
  const auto managed = project_config::managed_base_branches(project_path);
  auto git = environment::GitService::open(project_path.string());
  try {
    git.normalize_managed_base_branches(managed);
  } catch (const std::exception&) {
  }
  const auto tip = remote_tip(git, *session);
  const std::optional<std::string> anchor = tip && *tip == head ? tip : std::nullopt;
  const auto base_tip = resolve_upstream_base_tip_oid(git, base);
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) throw Error::internal("Database not initialized");
    db::set_session_transactional_state(*database_->database, session_id, anchor, tip, "clean", std::nullopt);
    if (base_tip) db::set_session_upstream_base_tip_oid(*database_->database, session_id, base_tip);
  }
  try {
    git.sync_hidden_base_refs({base});
  } catch (const std::exception&) {
  }
}

db::SessionTransactionalStateRow SessionManager::refresh_session_transactional_state(const std::string& session_id) {
  const auto session = get_session(session_id);
  if (!session) throw session_not_found(session_id);
  const auto project_path = project_path_for(session->project_id);
  const auto head = head_value(live_repo_path_for(project_path, session->project_id, session_id), session_id);
  auto git = environment::GitService::open(project_path.string());

  std::shared_lock slot(database_->mutex);
  if (!database_->database) throw Error::internal("Database not initialized");
  const auto& db = *database_->database;
  auto row = db::get_session_transactional_state(db, session_id);
  const auto tip = remote_tip(git, *session);
  if (!row) {
    const std::optional<std::string> anchor = tip && *tip == head ? tip : std::nullopt;
    db::set_session_transactional_state(db, session_id, anchor, tip, "clean", std::nullopt);
    row = db::get_session_transactional_state(db, session_id);
  }
  std::optional<std::string> anchor = row ? row->publish_anchor_oid : std::nullopt;
  std::optional<std::string> current = row ? row->current_checkpoint_id : std::nullopt;
  if (auto from_store = ruzorivuv_current_checkpoint_id(session_id)) current = from_store;
  if ((!current || current->empty()) && (!row || !row->upstream_base_tip_oid || row->upstream_base_tip_oid->empty())) {
    std::optional<std::string> candidate;
    if (row && row->last_published_checkpoint_id) {
      candidate = row->last_published_checkpoint_id;
    } else {
      candidate = db::latest_legacy_checkpoint_id(db, session_id);
    }
    if (candidate) {
      logger()->info("refresh_session_transactional_state: initializing current_checkpoint_id for {} to {} (cold start)",
                     session_id, *candidate);
      current = candidate;
    }
  }
  const std::optional<std::string> last_seen = tip ? tip : (row ? row->last_seen_remote_oid : std::nullopt);
  db::set_session_transactional_state(db, session_id, anchor, last_seen, "clean", current);
  try {
    detect_behind_base_only(*session, db);
  } catch (const std::exception& e) {
    logger()->debug("Behind-base probe failed for session {}: {}", session_id, e.what());
  }
  auto after = db::get_session_transactional_state(db, session_id);
  if (!after) throw Error::not_found("Transactional state was updated but not found: " + session_id);
  return *after;
}

void SessionManager::detect_behind_base_only(const SessionInfo& session, const db::Database& db) {
  const std::filesystem::path project_path = db::get_project(db, session.project_id).path;
  std::optional<environment::GitService> git;
  try {
    git.emplace(environment::GitService::open(project_path.string()));
  } catch (const std::exception&) {
    return;
  }
  const auto seed = resolve_session_seed_branch(db, session.id, project_path, session.base_branch);
  const auto new_tip = resolve_upstream_base_tip_oid(*git, seed);
  if (!new_tip) return;
  const auto row = db::get_session_transactional_state(db, session.id);
  const std::string stored = row && row->upstream_base_tip_oid ? *row->upstream_base_tip_oid : "";

  session_services::SessionBehindBaseStatusPayload payload{session.id, false, std::nullopt};
  auto record_new_tip = [&] {
    try {
      db::set_session_upstream_base_tip_oid(db, session.id, new_tip);
    } catch (const std::exception&) {
    }
  };
  if (stored.empty()) {
    record_new_tip();
  } else if (stored == *new_tip) {
  } else if (is_anchor_in_base_ancestry(project_path, stored, *new_tip)) {
    payload.behind = true;
    payload.new_base_oid = new_tip;
  } else {
    bool on_line = false;
    try {
      const auto project = db::get_project(db, session.project_id);
      if (project.clone_url && !project.clone_url->empty()) {
        if (auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(),
                                                                       *project.clone_url)) {
          on_line = is_line_tip_on_or_after_base(*bare, short_sid_for_session_id(session.id), *new_tip);
        }
      }
    } catch (const std::exception&) {
    }
    if (on_line) {
      record_new_tip();
    } else {
      payload.behind = true;
      payload.new_base_oid = new_tip;
    }
  }
  if (auto hub = get_app_handle()) events::emit_event(*hub, session_services::kSessionBehindBaseStatus, payload);
}

}  // namespace vornelith::session

/*
 * Turns the session manager's records into interface responses, for a whole list or for one
 * session. Each path fills a ResponseRuntimeContext with live facts and hands it to
 * build_response, which merges it with the session and an optional store record. The list path
 * gathers store records and project contexts first, so sessions of one project share those
 * lookups, and it keeps the database slot read-locked from then on. The single-session paths lock
 * the slot only for the environment's worktree path, because the visibility rules called
 * afterwards lock it themselves.
 */
#include "session/session_response.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "agents/agent_pool.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "session_services/session_services.hpp"
#include "session_services/session_workspace.hpp"
#include "pty/agent_state.hpp"
#include "pty/pty_manager.hpp"
#include "session/picker_api.hpp"
#include "session/session_visibility.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::session_response {

namespace {

auto logger() { return log::get("vornelith::session::session_response"); }

int64_t ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Empty both when there is no terminal manager and when the manager has no state for this session.
std::optional<std::string> pty_state_of(const state::AppState& app, const std::string& session_id) {
  if (!app.pty_manager) return std::nullopt;
  if (auto state = app.pty_manager->get_state(session_id)) return std::string(pty::agent_state_to_string(*state));
  return std::nullopt;
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// Callers hold the database slot's lock, since the reference points into the slot.
std::optional<std::string> env_worktree_path_of(const db::Database& db, const SessionInfo& session) {
  return session_services::session_workspace::env_worktree_path(db, session.environment_id);
}

}  // namespace

// A null meta means the session has no store record. The text paths of the context become
// filesystem paths here, and an absent one stays absent.
session_services::SessionResponse build_response(const SessionInfo& session, const ruzorivuv::SessionMeta* meta,
                                       const ResponseRuntimeContext& c) {
  return session_services::session_response::build_session_response_with_meta(
      session, meta, c.agent_available, as_path(c.working_directory), as_path(c.worktree_path),
      c.worktree_status, c.pty_state, c.quarantined, c.closed);
}

std::vector<session_services::SessionResponse> list_session_responses(state::AppState& app, const Clock& clock) {
  const auto start = clock();
  // The sessions are fetched before the slot is locked, so this call does not run under the
  // database lock.
  std::vector<SessionInfo> sessions = app.session_service()->list_sessions();
  const auto after_manager = clock();

  std::shared_lock slot(app.database_slot->mutex);
  // A null db is a normal case from here on: no store records are found, no contexts are built,
  // and only pull-request review sessions can stay in the list.
  const db::Database* db = app.database_slot->database ? &*app.database_slot->database : nullptr;

  session_visibility::MetaCache metas;
  struct Kept {
    SessionInfo session;
    std::optional<ruzorivuv::SessionMeta> meta;
  };
  // Each kept entry owns its session and record, so the record pointer passed to build_response
  // stays valid while the responses are built.
  std::vector<Kept> kept;
  for (auto& s : sessions) {
    auto meta = session_visibility::resolve_session_meta(s, metas, db);
    // A session without a record stays only if it has a pull-request number and its id names a
    // review-only worktree. The record is resolved before the session is moved out of the list.
    if (meta || (s.pr_number && session_services::session_workspace::is_pr_only_review_worktree_for_session_id(s.id))) {
      kept.push_back({std::move(s), std::move(meta)});
    }
  }
  const auto after_meta = clock();

  std::unordered_map<std::string, std::optional<session_visibility::SessionListProjectContext>> contexts;
  if (db) {
    for (const auto& k : kept) {
      // The check comes first because the arguments of emplace are evaluated even when the key
      // exists, which would build the context again. A project that cannot be loaded is stored as
      // an empty optional, so it is tried once too.
      if (!contexts.count(k.session.project_id)) {
        contexts.emplace(k.session.project_id, session_visibility::build_project_context(*db, k.session.project_id, clock));
      }
    }
  }
  const auto after_context = clock();

  std::vector<session_services::SessionResponse> responses;
  responses.reserve(kept.size());
  for (const auto& k : kept) {
    const auto& s = k.session;
    ResponseRuntimeContext c;
    c.agent_available = app.agent_pool->is_agent_available(s.agent_config_id, s.agent_type);
    c.pty_state = pty_state_of(app, s.id);
    // This default stands only without a database; otherwise the resolved worktree status replaces
    // it.
    c.worktree_status = "isolated";
    if (db) {
      auto info = session_services::session_workspace::resolve_session_worktree_info(s);
      c.working_directory = info.worktree_path;
      c.worktree_status = info.worktree_status;
      c.worktree_path = env_worktree_path_of(*db, s);
    }
    auto context = contexts.find(s.project_id);
    if (context != contexts.end() && context->second) {
      // A mutable reference, because the closed rule records its branch lookups in the context.
      // Ten sessions on one branch of a project then cost at most one repository check.
      auto& ctx = *context->second;
      c.quarantined = s.branch_name && ctx.protected_branches.count(*s.branch_name) != 0;
      std::optional<std::string> published;
      // The checkpoint is read only where it can change the answer: merge mode is never closed,
      // and a pull-request number already satisfies the rule. A failed read leaves it empty, which
      // counts as not published.
      if (!ctx.merge_mode && !s.pr_number && db) {
        try {
          if (auto state = db::get_session_transactional_state(*db, s.id)) {
            published = state->last_published_checkpoint_id;
          }
        } catch (const std::exception&) {
        }
      }
      c.closed = session_visibility::compute_session_closed_from_context(s, published, ctx);
    }
    responses.push_back(build_response(s, k.meta ? &*k.meta : nullptr, c));
  }
  const auto end = clock();
  const auto total = ms_between(start, end);
  if (total >= 250) {
    // Moving sessions out does not shrink the vector, so its size is still the number fetched. The
    // metas size counts the distinct projects looked up, and is 0 without a database.
    logger()->info(
        "list_sessions: db_rows={}, visible={}, projects={}, manager_ms={}, meta_ms={}, context_ms={}, "
        "response_ms={}, total_ms={}",
        sessions.size(), responses.size(), metas.size(), ms_between(start, after_manager),
        ms_between(after_manager, after_meta), ms_between(after_meta, after_context),
        ms_between(after_context, end), total);
  }
  return responses;
}

session_services::SessionResponse created_session_response_for_state(state::AppState& app, const SessionInfo& session) {
  auto info = session_services::session_workspace::materialized_session_worktree_info(app, session);
  // The terminal state stays empty, and quarantined and closed keep their false defaults; none of
  // the three is computed for a new session.
  ResponseRuntimeContext c;
  c.working_directory = info.worktree_path;
  c.worktree_status = info.worktree_status;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) c.worktree_path = env_worktree_path_of(*app.database_slot->database, session);
  }
  c.agent_available = true;
  return build_response(session, nullptr, c);
}

ResponseRuntimeContext response_runtime_context_for_state(state::AppState& app, const SessionInfo& session,
                                                          bool materialize) {
  ResponseRuntimeContext c;
  c.agent_available = app.agent_pool->is_agent_available(session.agent_config_id, session.agent_type);
  c.pty_state = pty_state_of(app, session.id);
  auto info = materialize ? session_services::session_workspace::materialized_session_worktree_info(app, session)
                          : session_services::session_workspace::resolve_session_worktree_info(session);
  c.working_directory = info.worktree_path;
  c.worktree_status = info.worktree_status;
  {
    // The lock must end with this block. The two compute calls below lock the same mutex, and a
    // thread may not lock a std::shared_mutex it already holds, even for reading.
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) c.worktree_path = env_worktree_path_of(*app.database_slot->database, session);
  }
  c.quarantined = session_visibility::compute_session_quarantined(app, session);
  c.closed = session_visibility::compute_session_closed(app, session);
  return c;
}

}  // namespace vornelith::session::session_response

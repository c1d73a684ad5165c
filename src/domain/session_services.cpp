/*
 * Rebuilds sessions from their database rows and shapes them into the response the interface
 * receives. Restoring a soft-deleted session ties most of it together: the row becomes a
 * SessionInfo, its branch name loses the deletion prefix, the row is updated, the session enters
 * the manager's map, its worktree is looked up and a SessionResponse is built. The manager is
 * reached through a slot in the application state, so a restore needs one installed first. The id
 * choice for an agent's conversation and the git credentials lookup stand apart from that path and
 * change no state here.
 */
#include "domain/session_services.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "db/project_entities.hpp"
#include "db/sqlite.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "domain/session_workspace.hpp"

namespace vornelith::domain {

namespace {

auto logger() { return log::get("vornelith::domain::session_services"); }

// SessionInfo marks a missing id with "", while SessionResponse uses an optional; this turns the
// first form into the second, so the interface gets none instead of an empty string.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Text of whitespace alone gives "": the second loop stops at b, so the length passed to substr
// cannot wrap below zero. The cast is needed because std::isspace is undefined for negative char
// values.
std::string trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Reads columns by name, so a query feeding it has to select all of them, as SELECT * does. A NULL
// cli_session_id or environment_id becomes "", because SessionInfo holds both as plain strings.
SessionInfo session_from_row(const db::Row& row) {
  SessionInfo s;
  s.id = row.get<std::string>("id");
  s.cli_session_id = row.get<std::optional<std::string>>("cli_session_id").value_or("");
  s.agent_config_id = row.get<std::string>("agent_config_id");
  s.agent_type = row.get<std::string>("agent_type");
  s.environment_id = row.get<std::optional<std::string>>("environment_id").value_or("");
  s.project_id = row.get<std::string>("project_id");
  s.status = row.get<std::string>("status");
  s.model = row.get<std::optional<std::string>>("model");
  s.title = row.get<std::optional<std::string>>("title");
  s.branch_strategy_name = row.get<std::optional<std::string>>("branch_strategy_name");
  s.subdomain = row.get<std::optional<std::string>>("subdomain");
  s.assigned_port = row.get<std::optional<int64_t>>("assigned_port");
  // SQLite has no boolean column type: flags arrive as integers, and any nonzero value counts as
  // true.
  s.domain_active = row.get<int64_t>("domain_active") != 0;
  s.branch_name = row.get<std::optional<std::string>>("branch_name");
  s.base_branch = row.get<std::optional<std::string>>("base_branch");
  s.pr_url = row.get<std::optional<std::string>>("pr_url");
  s.pr_number = row.get<std::optional<int64_t>>("pr_number");
  s.pr_state = row.get<std::optional<std::string>>("pr_state");
  s.issue_id = row.get<std::optional<std::string>>("issue_id");
  s.issue_url = row.get<std::optional<std::string>>("issue_url");
  s.issue_title = row.get<std::optional<std::string>>("issue_title");
  s.issue_tracker_type = row.get<std::optional<std::string>>("issue_tracker_type");
  s.sandboxed = row.get<int64_t>("sandboxed") != 0;
  s.created_at = row.get<std::string>("created_at");
  return s;
}

}  // namespace

// ----- session manager ---------------------------------------------------------------------------------

std::filesystem::path SessionManagerApi::project_path_for_session(const std::string& session_id) const {
  throw Error::internal(fmt::format("project path of session {} unavailable", session_id));
}

// The shared lock covers both the check and the copy of the pointer. The returned shared_ptr keeps
// the manager alive after the lock is released, even if the slot is changed meanwhile.
std::shared_ptr<SessionManagerApi> session_manager_of(const state::AppState& app) {
  std::shared_lock lock(app.session_manager->mutex);
  if (!app.session_manager->manager) throw Error::internal("Session manager not initialized");
  return app.session_manager->manager;
}

// ----- helpers -------------------------------------------------------------------------------------

namespace helpers {

std::string resolve_registered_ruzorivuv_cli_session_id(std::string_view agent_type,
                                                        const ruzorivuv::SessionMeta& meta) {
  // For this agent a recorded id counts only if it is a UUID once trimmed. Otherwise an id is
  // derived from the short sid, and "" is returned when none can be derived, never the short sid
  // itself.
  if (agent_type == "codex") {
    if (meta.cli_session_id) {
      std::string t = trimmed(*meta.cli_session_id);
      if (is_uuid(t)) return t;
    }
    return deterministic_cli_session_uuid(agent_type, meta.short_sid).value_or("");
  }
  // The recorded id is not consulted here, even when meta has one: the derived id wins, with the
  // short sid as the fallback.
  if (agent_type == "claude-code") {
    return deterministic_cli_session_uuid(agent_type, meta.short_sid).value_or(meta.short_sid);
  }
  // Other agents keep their recorded id in whatever form it has, trimmed. A blank one such as "  "
  // trims to "" and falls through to the short sid.
  if (meta.cli_session_id) {
    std::string t = trimmed(*meta.cli_session_id);
    if (!t.empty()) return t;
  }
  return meta.short_sid;
}

std::optional<std::string> extract_original_branch_name(std::string_view branch) {
  constexpr std::string_view kPrefix = "vornelith/deleted/";
  // substr clamps its length, so a branch shorter than the prefix simply compares unequal. Past
  // this check the branch is at least as long as the prefix, which keeps the next substr in range.
  if (branch.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = branch.substr(kPrefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Requires at least one digit, then a slash, then a non-empty name. With
  // "vornelith/deleted/17/feature/x", rest is "17/feature/x" and digits is 2, so the result is
  // "feature/x", its own slash kept. "vornelith/deleted/17/" gives none, since digits + 1 equals
  // the size of rest, 3.
  if (digits == 0 || digits >= rest.size() || rest[digits] != '/' || digits + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(digits + 1));
}

}  // namespace helpers

// ----- session workspace (stand-in) ------------------------------------------------------------------

namespace session_workspace {

void run_post_create_tasks_for_new_worktree(state::AppState&, SessionManagerApi&, const SessionInfo& session,
                                            const std::optional<std::filesystem::path>&) {
  logger()->debug("post-create tasks for {}: none yet", session.id);
}

}  // namespace session_workspace

// ----- session response (stand-in) -------------------------------------------------------------------

namespace session_response {

// meta may be null, in which case every field comes from the session or the arguments. With meta,
// the fields run through pick prefer the store's value.
SessionResponse build_session_response_with_meta(const SessionInfo& s, const ruzorivuv::SessionMeta* meta,
                                                 bool agent_available,
                                                 const std::optional<std::filesystem::path>& worktree_path,
                                                 const std::optional<std::filesystem::path>& working_directory,
                                                 std::string worktree_status, std::optional<std::string> pty_state,
                                                 bool quarantined, bool closed) {
  // An empty string in meta counts as absent, so it does not hide the session's own value.
  auto pick = [](const std::optional<std::string>& from_meta, const std::optional<std::string>& own) {
    return from_meta && !from_meta->empty() ? from_meta : own;
  };
  SessionResponse r;
  r.id = s.id;
  r.cli_session_id = non_empty(s.cli_session_id);
  r.agent_config_id = s.agent_config_id;
  r.agent_type = s.agent_type;
  r.environment_id = non_empty(s.environment_id);
  r.project_id = s.project_id;
  if (worktree_path) r.worktree_path = worktree_path->string();
  if (working_directory) r.working_directory = working_directory->string();
  r.status = s.status;
  r.model = s.model;
  r.title = meta ? pick(meta->title, s.title) : s.title;
  r.branch_strategy_name = s.branch_strategy_name;
  r.branch_name = meta ? pick(meta->branch_name, s.branch_name) : s.branch_name;
  r.pr_url = meta ? pick(meta->pr_url, s.pr_url) : s.pr_url;
  // The number and state of the pull request come from the session even when the URL was picked
  // from meta.
  r.pr_number = s.pr_number;
  r.pr_state = s.pr_state;
  r.base_branch = meta ? pick(meta->base_branch, s.base_branch) : s.base_branch;
  r.issue_id = meta ? pick(meta->issue_id, s.issue_id) : s.issue_id;
  r.issue_url = meta ? pick(meta->issue_url, s.issue_url) : s.issue_url;
  r.issue_title = s.issue_title;
  r.issue_tracker_type = s.issue_tracker_type;
  r.agent_available = agent_available;
  r.worktree_status = std::move(worktree_status);
  r.subdomain = s.subdomain;
  r.assigned_port = s.assigned_port;
  r.domain_active = s.domain_active;
  r.pty_state = std::move(pty_state);
  r.sandboxed = s.sandboxed;
  r.created_at = s.created_at;
  r.quarantined = quarantined;
  r.closed = closed;
  // domain_url and is_pr_only are not filled in and keep their defaults, none and false.
  return r;
}

}  // namespace session_response

// ----- session runtime (stand-in) --------------------------------------------------------------------

namespace session_runtime {

SessionResponse restore_session_for_state(state::AppState& app, const std::string& session_id) {
  // Fetched before the database is touched, so without a manager this throws while the row is
  // still marked deleted.
  auto manager = session_manager_of(app);
  auto db = app.database();
  // The deleted_at condition makes a live session's id give not_found too, so a second restore of
  // the same session fails here.
  auto row = db.query_one("SELECT * FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL", session_id);
  if (!row) throw Error::not_found(fmt::format("Deleted session not found: {}", session_id));
  SessionInfo session = session_from_row(*row);
  // A branch name that lacks the full deletion form, or a missing one, is kept as it is.
  if (auto original = session.branch_name ? helpers::extract_original_branch_name(*session.branch_name)
                                          : std::nullopt) {
    session.branch_name = original;
  }
  // Has to match the status literal in the UPDATE below, or the in-memory session and its row
  // would disagree.
  session.status = "ready";
  // Runs before the session enters the map: if the update throws, the map does not gain a session
  // whose row is still deleted.
  db.execute("UPDATE sessions_v2 SET deleted_at = NULL, status = 'ready', branch_name = ?1, updated_at = ?2 "
             "WHERE id = ?3",
             session.branch_name, now_rfc3339(), session.id);
  manager->insert_session(session);
  auto info = session_workspace::materialized_session_worktree_info(app, session);
  std::optional<std::filesystem::path> path;
  if (info.worktree_path) path = *info.worktree_path;
  session_workspace::run_post_create_tasks_for_new_worktree(app, *manager, session, path);
  bool available = app.agent_pool->is_agent_available(session.agent_config_id, session.agent_type);
  // No store metadata is passed, so the restored SessionInfo supplies the branch and title. The
  // worktree path, if there is one, also serves as the working directory.
  return session_response::build_session_response_with_meta(session, nullptr, available, path, path,
                                                             info.worktree_status, std::nullopt, false, false);
}

}  // namespace session_runtime

// ----- provider accounts ----------------------------------------------------------------------------

namespace git_provider {

std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const state::AppState& app,
                                                                   const std::string& project_id) {
  // Dereferences the state's lookup pointer, so it must be set; the lookup it points to may still
  // be empty, which the overload below handles.
  return resolve_project_git_auth(*app.project_git_auth, project_id);
}

std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const environment::ProjectGitAuthLookup& lookup,
                                                                   const std::string& project_id) {
  // An unset lookup means no credentials are available, and it must not be called.
  if (!lookup) return std::nullopt;
  return lookup(project_id);
}

}  // namespace git_provider

}  // namespace vornelith::domain

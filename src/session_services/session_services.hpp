#pragma once
// What the store picker needs from the session manager, the session workspace, the session
// lifecycle services and the provider accounts, each behind the interface those areas describe.
// The session manager sits above this layer and puts itself into the state's slot behind
// `SessionManagerApi`, through which the picker also reaches the lifecycle services' restore and
// the post-create tasks of a new worktree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "session_services/session_response.hpp"
#include "db/database.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/app_state.hpp"

namespace vornelith::session_services {

// The session manager's operations that the services below it (the store picker, the session
// workspace) call.
class SessionManagerApi {
 public:
  virtual ~SessionManagerApi() = default;
  // A copy of the in-memory session with this id (read side of the map).
  virtual std::optional<SessionInfo> get_session(const std::string& id) const = 0;
  // Inserts the session's sessions_v2 row; the database Error on failure.
  virtual void persist_session(const SessionInfo& session) = 0;
  // Puts a copy into the in-memory map (write side), replacing any session of that id.
  virtual void insert_session(const SessionInfo& session) = 0;
  // Creates the session's transactional state row.
  virtual void initialize_session_transactional_state(const std::string& id) = 0;
  // The project repository of the session; not_found "Session not found: {}" for an unknown
  // session, the project lookup's errors otherwise. A manager without projects fails internally.
  virtual std::filesystem::path project_path_for_session(const std::string& session_id) const;
  // Starts re-encoding the session's recording payloads in the background unless a run for it is
  // in flight; true when it started one. Without the manager's own, nothing starts.
  virtual bool maybe_spawn_recording_payload_migration(const std::filesystem::path& /*home*/,
                                                       const std::optional<std::string>& /*clone_url*/,
                                                       const std::string& /*short_sid*/) {
    return false;
  }
  // True when the session's pull request was merged or closed and its branch is gone; never fails
  // (false without the manager's own).
  virtual bool is_session_closed(const std::string& /*id*/) const { return false; }
  // A pull-request session without a record in its project's store (a review of this device) gets
  // its review worktree materialized again: that worktree's path, or none when nothing was needed
  // (always none without the manager's own). Throws Error.
  virtual std::optional<std::filesystem::path> refresh_pr_review_worktree_if_needed(const std::string& /*id*/) {
    return std::nullopt;
  }
  // Brings back a soft-deleted session: the lifecycle services' restore, which sits above this
  // layer. Without one, the internal Error "Session restore not available".
  virtual SessionResponse restore_deleted_session(state::AppState& app, const std::string& session_id);
  // Copies of all in-memory sessions, oldest first (none without the manager's own).
  virtual std::vector<SessionInfo> list_sessions() const { return {}; }
  // What git does not carry onto a worktree just made for the session: the project's stored
  // copy-pattern files, tool-manager trust, init commands and skills (nothing without the
  // manager's own). Never fails; problems are logged.
  virtual void run_post_create_tasks_for_new_worktree(state::AppState& /*app*/, const SessionInfo& /*session*/,
                                                      const std::optional<std::filesystem::path>& /*worktree*/) {}
};

// The session manager in the state's slot, or the internal Error "Session manager not
// initialized".
std::shared_ptr<SessionManagerApi> session_manager_of(const state::AppState& app);

namespace helpers {
// The conversation id an opened store session registers for its agent.
std::string resolve_registered_ruzorivuv_cli_session_id(std::string_view agent_type,
                                                        const ruzorivuv::SessionMeta& meta);
// The branch name before a soft-delete rename ("vornelith/deleted/<n>/<name>"), or none.
std::optional<std::string> extract_original_branch_name(std::string_view branch);
}  // namespace helpers

namespace session_workspace {
// The manager's post-create tasks for the session's new worktree; never fails.
void run_post_create_tasks_for_new_worktree(state::AppState& app, SessionManagerApi& manager,
                                            const SessionInfo& session,
                                            const std::optional<std::filesystem::path>& worktree);
}  // namespace session_workspace

namespace session_runtime {
// Brings back a soft-deleted session through the session manager in the state's slot (the
// lifecycle services' restore); not_found "Deleted session not found: {}" when no soft-deleted
// row has the id. Emits nothing.
SessionResponse restore_session_for_state(state::AppState& app, const std::string& session_id);
}  // namespace session_runtime

namespace git_provider {
// The project's git credentials through the state's account lookup; none without one.
std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const state::AppState& app,
                                                                   const std::string& project_id);
// The same through a lookup held elsewhere (the session manager holds the state's).
std::optional<environment::GitRemoteAuth> resolve_project_git_auth(const environment::ProjectGitAuthLookup& lookup,
                                                                   const std::string& project_id);
}  // namespace git_provider

}  // namespace vornelith::session_services

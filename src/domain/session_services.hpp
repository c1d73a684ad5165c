#pragma once
// What the store picker needs from the session manager, the session workspace, the session
// lifecycle services and the provider accounts, each behind the interface those areas describe.
// The session manager sits above this layer and puts itself into the state's slot behind
// `SessionManagerApi`. Until the other owning areas land, their parts here are narrow stand-ins:
// the workspace runs no post-create task; restoring un-deletes the row.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "state/app_state.hpp"

namespace vornelith::domain {

// The in-memory session.
struct SessionInfo {
  std::string id;
  std::string cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::string environment_id;
  std::string project_id;
  std::string status = "ready";  // "pending", "ready", "closed" or "error"
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> subdomain;
  std::optional<int64_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool sandboxed = false;
  std::string created_at;
};

// The session as the interface receives it (snake_case keys, every key present).
struct SessionResponse {
  std::string id;
  std::optional<std::string> cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> working_directory;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> branch_name;
  std::optional<std::string> pr_url;
  std::optional<int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> base_branch;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool agent_available = false;
  std::string worktree_status;
  std::optional<std::string> subdomain;
  std::optional<int64_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> domain_url;
  std::optional<std::string> pty_state;
  bool sandboxed = false;
  std::string created_at;
  bool quarantined = false;
  bool closed = false;
  bool is_pr_only = false;

  bool operator==(const SessionResponse&) const = default;
  static constexpr std::string_view kRecordName = "SessionResponse";
  static constexpr auto fields() {
    using codec::field;
    using R = SessionResponse;
    return std::make_tuple(
        field("id", &R::id), field("cli_session_id", &R::cli_session_id),
        field("agent_config_id", &R::agent_config_id), field("agent_type", &R::agent_type),
        field("environment_id", &R::environment_id), field("project_id", &R::project_id),
        field("worktree_path", &R::worktree_path), field("working_directory", &R::working_directory),
        field("status", &R::status), field("model", &R::model), field("title", &R::title),
        field("branch_strategy_name", &R::branch_strategy_name), field("branch_name", &R::branch_name),
        field("pr_url", &R::pr_url), field("pr_number", &R::pr_number), field("pr_state", &R::pr_state),
        field("base_branch", &R::base_branch), field("issue_id", &R::issue_id), field("issue_url", &R::issue_url),
        field("issue_title", &R::issue_title), field("issue_tracker_type", &R::issue_tracker_type),
        field("agent_available", &R::agent_available), field("worktree_status", &R::worktree_status),
        field("subdomain", &R::subdomain), field("assigned_port", &R::assigned_port),
        field("domain_active", &R::domain_active), field("domain_url", &R::domain_url),
        field("pty_state", &R::pty_state), field("sandboxed", &R::sandboxed), field("created_at", &R::created_at),
        field("quarantined", &R::quarantined), field("closed", &R::closed), field("is_pr_only", &R::is_pr_only));
  }
};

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
void run_post_create_tasks_for_new_worktree(state::AppState& app, SessionManagerApi& manager,
                                            const SessionInfo& session,
                                            const std::optional<std::filesystem::path>& worktree);
}  // namespace session_workspace

namespace session_response {
SessionResponse build_session_response_with_meta(const SessionInfo& session, const ruzorivuv::SessionMeta* meta,
                                                 bool agent_available,
                                                 const std::optional<std::filesystem::path>& worktree_path,
                                                 const std::optional<std::filesystem::path>& working_directory,
                                                 std::string worktree_status, std::optional<std::string> pty_state,
                                                 bool quarantined, bool closed);
}  // namespace session_response

namespace session_runtime {
// Brings back a soft-deleted session; not_found "Deleted session not found: {}" when no
// soft-deleted row has the id. Emits nothing.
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

}  // namespace vornelith::domain

#pragma once
// Making sessions for the session commands: a plain session from the interface's request (the
// session manager's creation flow, which decides the branch under the project's creation lock),
// the post-create tasks of its response, the environment a launched session belongs to, and the
// Jira issue a pull-request session is linked to.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "session_services/session_services.hpp"
#include "forge/types.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::session_creation {

// The interface's request for a plain session, from the desktop and the web remote alike.
struct CreateSessionRequest {
  std::string agent_config_id;
  std::string environment_id;
  std::optional<std::string> working_directory;  // accepted; plain creation does not use it
  std::optional<std::string> system_prompt;      // accepted; plain creation does not use it
  std::optional<std::string> model;
  std::optional<std::string> branch_strategy;    // absent: "feature"
  std::optional<bool> sandboxed;                 // absent: false

  static constexpr std::string_view kRecordName = "CreateSessionRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateSessionRequest;
    return codec::field_list(field("agent_config_id", &R::agent_config_id), field("environment_id", &R::environment_id),
                           field("working_directory", &R::working_directory),
                           field("system_prompt", &R::system_prompt), field("model", &R::model),
                           field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
  }
};

// A new session on a fresh branch of the project's strategy (SessionManager::create_session).
SessionInfo create_plain_session_for_state(state::AppState& app, const std::string& agent_config_id,
                                           const std::string& environment_id,
                                           const std::optional<std::string>& working_directory,
                                           const std::optional<std::string>& system_prompt,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& branch_strategy,
                                           std::optional<bool> sandboxed);
SessionInfo create_plain_session_for_state(state::AppState& app, const CreateSessionRequest& request);

// The post-create set-up of the new session's worktree; never fails.
void run_post_create_tasks_for_response(state::AppState& app, const SessionInfo& session,
                                        const session_services::SessionResponse& response);

// The project's first environment by name, or a new one named "Session <unix milliseconds>".
std::string resolve_or_create_project_environment_id(const state::DatabaseSlot& database,
                                                     const std::string& project_id);

// The first issue key (letters and digits starting with a letter, "-", digits) in the text, in
// upper case; with a project key only keys of that prefix (ASCII case ignored).
std::optional<std::string> extract_jira_issue_key_from_text(std::string_view text,
                                                            const std::optional<std::string>& project_key);

// Links a session made from a pull request to the Jira issue its branch or title names, when the
// project's tracker is Jira. Best effort; only a failure to store a found link is thrown.
SessionInfo attach_jira_issue_to_pr_session_if_available(
    SessionInfo session, state::AppState& app, const std::string& project_id,
    const forge::PullRequestDetail& pull_request,
    const issue_tracker::IssueTrackerResolver& resolve_tracker =
        issue_tracker::resolve_issue_tracker);

}  // namespace vornelith::session::session_creation

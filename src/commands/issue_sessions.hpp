#pragma once
// Sessions started from an issue: the issue is read from the project's tracker, a session is made
// on a branch named after it under the project's creation lock, linked to the issue, and the issue
// is then assigned to the signed-in account and moved to the project's on-session-start status in
// the background. An earlier session of the same issue and agent is taken up instead when there is one.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/session_create.hpp"
#include "common/codec.hpp"
#include "session_services/session_response.hpp"
#include "issues/client.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands::issue_sessions {

struct CreateSessionForIssueRequest {
  std::string project_id;
  std::string issue_id;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;
  static constexpr std::string_view kRecordName = "CreateSessionForIssueRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateSessionForIssueRequest;
    return codec::field_list(field("project_id", &R::project_id), field("issue_id", &R::issue_id),
                           field("agent_config_id", &R::agent_config_id),
                           field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
  }
};

// The launch; emits "sessions:created" (and "perf:operation_timing" for a new session).
session_services::SessionResponse create_session_for_issue(state::AppState& app, const CreateSessionForIssueRequest& request,
                                                 const sessions::TimerClock& clock = {});

// The background follow-up: assign the issue, move it to `status` when there is one; one
// "issues:changed" when either changed it. Failures are logged as warnings. Blocks; the launch
// runs it on a thread of its own.
void follow_up_issue(state::AppState& app, const std::shared_ptr<issues::IssueTrackerClient>& client,
                     const std::string& issue_id, const std::string& project_id,
                     const std::optional<std::string>& status);

}  // namespace vornelith::commands::issue_sessions

#pragma once
// Creating sessions from the interface: plain, on an existing branch, for a pull request, and as
// a fork at a moment of a terminal recording. Each operation answers the session as the interface
// receives it; the commands publish it as "sessions:created". A failed creation publishes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "session_services/session_response.hpp"
#include "events/phase_timer.hpp"
#include "accounts/forge_clients.hpp"
#include "session/session_creation.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands::sessions {

// The interface's request for a session on an existing branch.
struct CreateSessionForBranchRequest {
  std::string project_id;
  std::string branch_name;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;

  static constexpr std::string_view kRecordName = "CreateSessionForBranchRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateSessionForBranchRequest;
    return codec::field_list(field("project_id", &R::project_id), field("branch_name", &R::branch_name),
                           field("agent_config_id", &R::agent_config_id),
                           field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
  }
};

// The interface's request for a pull-request review session.
struct CreateSessionForPrRequest {
  std::string project_id;
  int64_t pr_number = 0;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;

  static constexpr std::string_view kRecordName = "CreateSessionForPrRequest";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    using R = CreateSessionForPrRequest;
    return codec::field_list(field("project_id", &R::project_id), field("pr_number", &R::pr_number),
                           field("agent_config_id", &R::agent_config_id),
                           field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
  }
};

// The clock of the creation timers (tests give their own).
using TimerClock = events::PhaseTimer::Clock;

// A branch name that came from outside (the interface, a forge) and will name refs and reach git
// command lines: invalid_operation when it starts with "-" or is no valid branch name.
void require_outside_branch_name(std::string_view name);

// Plain creation: the session, its file sync, store mirror, response and post-create tasks, each
// step timed; the timing is published when the manager holds its event hub.
session_services::SessionResponse create_plain_session_response_for_state(
    state::AppState& app, const session::session_creation::CreateSessionRequest& request,
    const TimerClock& clock = {});

// Creation on a branch: a session re-attached from the store or the deleted sessions, else
// reused or made by the session manager, followed by the steps of a plain creation.
session::SessionInfo create_branch_session_for_state(state::AppState& app,
                                                     const CreateSessionForBranchRequest& request);
session_services::SessionResponse create_branch_session_response_for_state(state::AppState& app,
                                                                 const CreateSessionForBranchRequest& request,
                                                                 const TimerClock& clock = {});

// The pull request's detail from the project's forge, an environment, the session manager's
// pull-request session (new or reused) and its Jira link.
session::SessionInfo create_pull_request_session_for_state(
    state::AppState& app, const CreateSessionForPrRequest& request,
    const accounts::git_provider::ForgeClientResolver& resolve_forge,
    const issue_tracker::IssueTrackerResolver& resolve_tracker);
session_services::SessionResponse pull_request_session_response_for_state(state::AppState& app,
                                                                const session::SessionInfo& session);
session_services::SessionResponse create_pull_request_session_response_for_state(
    state::AppState& app, const CreateSessionForPrRequest& request,
    const accounts::git_provider::ForgeClientResolver& resolve_forge =
        accounts::git_provider::resolve_forge_client,
    const issue_tracker::IssueTrackerResolver& resolve_tracker =
        issue_tracker::resolve_issue_tracker,
    const TimerClock& clock = {});

// A new session from the source's checkpoint current at the recording time.
session_services::SessionResponse fork_session_from_recording_time_for_state(state::AppState& app,
                                                                  const std::string& session_id,
                                                                  int64_t recording_abs_time_ms);

}  // namespace vornelith::commands::sessions

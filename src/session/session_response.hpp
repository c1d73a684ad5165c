#pragma once
// The session as the interface receives it, built from the application state: the session list,
// the response of a session just created, and the live facts of one session's response.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_services/session_response.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::session_response {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The live facts of one session's response.
struct ResponseRuntimeContext {
  bool agent_available = false;
  std::optional<std::string> pty_state;
  std::optional<std::string> working_directory;
  std::string worktree_status;
  std::optional<std::string> worktree_path;
  bool quarantined = false;
  bool closed = false;
};

// The merge over the manager's record.
session_services::SessionResponse build_response(const SessionInfo& session, const ruzorivuv::SessionMeta* meta,
                                       const ResponseRuntimeContext& context);

// Every session the list shows, in the session manager's order: those with a record in their
// project's store, and pull-request review sessions. Only an empty session-manager slot fails it.
std::vector<session_services::SessionResponse> list_session_responses(state::AppState& app,
                                                           const Clock& clock = std::chrono::steady_clock::now);

// A session just created: its worktree materialized, no store record, available, no terminal.
session_services::SessionResponse created_session_response_for_state(state::AppState& app, const SessionInfo& session);

// The live facts of one session; `materialize` makes its worktree first.
ResponseRuntimeContext response_runtime_context_for_state(state::AppState& app, const SessionInfo& session,
                                                          bool materialize);

}  // namespace vornelith::session::session_response

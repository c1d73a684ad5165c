#pragma once
// Ending a session's life from the interface: close, soft delete (its slow clean-up in the
// background), permanent delete of a soft-deleted session, and the removal of a session that sits
// on a protected branch. Each stops the session's agent terminal first (the safe delete only once
// its checks passed); a refused command publishes nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands::sessions {

// Out of the registry, the row closed; publishes "sessions:updated" even for an unknown id.
void close_session_for_state(state::AppState& app, const std::string& session_id);

struct DeletedSession {
  std::optional<session::SessionInfo> record;  // what the registry held
  std::optional<std::string> project_id;
};
using StepClock = std::function<std::chrono::steady_clock::time_point()>;
// The soft delete; its first three steps are logged when they take 50 ms or more together.
DeletedSession delete_session_for_state(state::AppState& app, const std::string& session_id,
                                        const StepClock& clock = std::chrono::steady_clock::now);
// The command around it: events, file-sync stop, timing, and the background clean-up.
void delete_session_command(state::AppState& app, const std::string& session_id, bool delete_remote_branch,
                            const StepClock& clock = std::chrono::steady_clock::now);

// The session's records in the store: permanent tombstone, refs deleted on origin, then here.
// Never fails; stops early (logged) where a step cannot go on.
void perform_ruzorivuv_permanent_cleanup(state::AppState& app, const std::string& session_id);
// Refuses a session that is not soft-deleted before anything is removed.
void permanently_delete_session_for_state(state::AppState& app, const std::string& session_id,
                                          bool delete_remote_branch);

// A session on the development or production branch: gone, with both branches kept.
void safe_delete_quarantined_session_for_state(state::AppState& app, const std::string& session_id);

}  // namespace vornelith::commands::sessions

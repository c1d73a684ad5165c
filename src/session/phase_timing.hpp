#pragma once
// A phase timer sent by callers that hold the state but no event hub.

#include <optional>
#include <string>

#include "events/phase_timer.hpp"
#include "state/app_state.hpp"

namespace vornelith::session {

// Emits the timer through the session manager's application handle, and drops the timing (no
// event) while there is no manager or handle yet; the timer is spent.
void emit_for_state(events::PhaseTimer timer, const state::AppState& app,
                    const std::optional<std::string>& session_id = std::nullopt,
                    const std::optional<std::string>& agent_type = std::nullopt);

}  // namespace vornelith::session

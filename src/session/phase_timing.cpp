// The timer publishes through the session manager's application handle, which only exists once
// start-up has made the manager and given it the handle.

#include "session/phase_timing.hpp"

#include "events/events.hpp"
#include "session/session_manager.hpp"

namespace vornelith::session {

void emit_for_state(events::PhaseTimer timer, const state::AppState& app, const std::optional<std::string>& session_id,
                    const std::optional<std::string>& agent_type) {
  std::shared_ptr<events::EventHub> hub;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    if (app.session_service_slot->manager) hub = app.session_service_slot->manager->get_app_handle();
  }
  if (hub) std::move(timer).emit(*hub, session_id, agent_type);
}

}  // namespace vornelith::session

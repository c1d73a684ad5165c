// PhaseTimer::emit_for_state: the timer publishes through the session manager's application
// handle, which only exists once start-up has made the manager and given it the handle.

#include "events/events.hpp"
#include "events/phase_timer.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::events {

void PhaseTimer::emit_for_state(const state::AppState& app, const std::optional<std::string>& session_id,
                                const std::optional<std::string>& agent_type) && {
  std::shared_ptr<EventHub> hub;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    if (app.session_service_slot->manager) hub = app.session_service_slot->manager->get_app_handle();
  }
  if (hub) std::move(*this).emit(*hub, session_id, agent_type);
}

}  // namespace vornelith::events

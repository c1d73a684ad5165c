#pragma once
// The session commands of the interface: queries, creation, close, delete and restore, the
// deletion safety check and deleted sessions, and the window-layout state.

#include <optional>
#include <string>

#include "commands/command_table.hpp"
#include "session_services/session_response.hpp"
#include "session/session_wm_layout.hpp"
#include "state/app_state.hpp"

namespace vornelith::commands {

void register_session_commands(CommandTable& table);

namespace sessions {

// The session as the list shows it, or none: an unknown session, or one without a record in its
// project's store that is not a review-only pull-request session.
std::optional<session_services::SessionResponse> get_session(state::AppState& app, const std::string& session_id);
// False before start-up and for an unknown session; never fails.
bool is_session_closed(state::AppState& app, const std::string& session_id);

// Stores the layout (every column replaced) and publishes it, also for an id without a row.
void save_wm_layout_state(state::AppState& app, const std::string& session_id,
                          const session::session_wm_layout::WMLayoutStateUpdate& layout);

}  // namespace sessions

}  // namespace vornelith::commands

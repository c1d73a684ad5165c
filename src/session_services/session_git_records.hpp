#pragma once
// The program's records of its sessions for the git door: which store and entry a session
// worktree below the store home belongs to, and the session's log that hears of links found
// changed there and written back.

#include "state/app_state.hpp"

namespace vornelith::session_services {

// Installs the door's records over the application's database (a session row, its project's
// clone URL naming the store) and process manager (the session's log, announced as
// "session:log"). Start-up calls it once the database is open.
void install_session_git_records(state::AppState& app);

}  // namespace vornelith::session_services

#pragma once
// The session lifecycle around the session commands: the restore of a soft-deleted session, the
// clean-up started after a soft delete, and the project file synchronisation that follows a
// project's active sessions.

#include <string>

#include "session_services/session_services.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::session_runtime {

// Brings a soft-deleted session back: the row live again, its branch under the name it had before
// the delete, the in-memory record, the store's deletion markers cleared here and on its origin.
// A refusal (unknown or live session, a live session on the branch, no usable agent type, a local
// branch already holding the former name) changes nothing. Emits nothing.
session_services::SessionResponse restore_session_for_state(state::AppState& app, const std::string& session_id);

// The clean-up after a soft delete (store worktree, device marker, the remote branch on request),
// started on the session manager's background tasks; nothing without a manager. Reports nothing.
void spawn_deleted_session_cleanup(state::AppState& app, const SessionInfo& session, const std::string& session_id,
                                   bool delete_remote_branch);

// Starts watching the new session's project in the background (on the blocking pool; inline
// without a runtime); returns at once and reports nothing.
void ensure_project_file_sync_watching_for_session(state::AppState& app, const SessionInfo& session);
// Drops the project's watcher once no active session of the project is left; reports nothing.
void stop_project_file_sync_if_no_active_sessions(state::AppState& app, const std::string& project_id);

}  // namespace vornelith::session::session_runtime

#pragma once
// The commands that change the branch a session works on or is based on: rename (the recorded
// name, the store record and the local domain; no git branch is renamed), switch (the store
// worktree checks out another branch) and the base update.

#include <optional>
#include <string>

#include "commands/command_table.hpp"
#include "session_services/session_events.hpp"

namespace vornelith::commands::sessions {

void register_session_branch_commands(CommandTable& table);

// Refused for a published session, a protected name or one the branch rules refuse.
session_services::BranchRenameResult rename_session_branch_for_state(state::AppState& app, const std::string& session_id,
                                                           const std::string& new_branch_name);
// Puts the session's store worktree on the branch (made from origin's when only that exists) and
// records it; a failed checkout leaves the worktree as it was.
void switch_session_branch_for_state(state::AppState& app, const std::string& session_id,
                                     const std::string& target_branch);

namespace session_metadata {
// Sets or clears the session's base. With a base: the project's remotes refreshed, then the
// session's own worktree directory, when there is one, reset to origin's new base unless its
// branch moved past origin's old base or holds uncommitted changes. A store session's line is
// never reset here.
void update_session_base_branch(state::AppState& app, const std::string& session_id,
                                const std::optional<std::string>& base_branch);
}  // namespace session_metadata

}  // namespace vornelith::commands::sessions

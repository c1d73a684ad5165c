#pragma once
// The project document on the configuration branch "vornelith/config": read for the interface
// (the remote copy wins unless ours is strictly ahead), saved by the interface (committed, then
// pushed in the background with the lease of the last fetch, put back to the remote's copy when
// the remote refuses), and caught up by the periodic fetch. The branch travels between devices:
// a push never replaces a commit this clone has not seen.

#include <filesystem>
#include <optional>
#include <string>

#include "environment/git_cli.hpp"
#include "environment/git_service.hpp"
#include "project_config/project_config.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// The document bytes to use: without origin the local branch's; with it the remote-tracking
// branch's (the local branch reset onto it) unless the local branch is strictly ahead.
std::optional<std::string> select_orphan_config_bytes(const environment::GitService& git, bool has_origin);

// The normalised document of the project: fetched from origin first, else built from the
// database. The project row's web_app follows the document. Throws Error (database, not_found).
project_config::ProjectConfig get_project_config(state::AppState& app, const std::string& project_id);

// Refuses a branch strategy profile whose base_ref is no valid branch name, or whose
// branch_prefix with a name appended is none (both also refused when starting with "-"):
// invalid_operation naming the profile and the key.
void check_branch_strategy_profiles(const project_config::ProjectConfig& config);

// Commits the normalised document, then forgets the stored files of dropped copy patterns (and
// their copies in the active worktrees), mirrors web_app into the row, re-checks the quarantine
// of the project's sessions, announces "project:config_updated" and starts the background push.
// Throws Error; a refused document writes nothing.
void update_project_config(state::AppState& app, const std::string& project_id,
                           const project_config::ProjectConfig& config);

// The catch-up of the periodic fetch (blocking): pushes a local branch strictly ahead of origin's
// (under the lease of the tracking ref; a refusal other than a network or OS failure resets the
// local branch to the remote's), then returns the remote document's text when it differs from
// the local one. Never fails.
std::optional<std::string> reconcile_config_branch(const std::filesystem::path& dir,
                                                   const std::optional<environment::GitRemoteAuth>& auth);

}  // namespace vornelith::projects

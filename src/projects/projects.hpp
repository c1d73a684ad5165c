#pragma once
// Project records as the interface sees them: which projects are shown, and the creation, update
// and deletion of a project row with their "projects:*" events. Events are emitted only after the
// change they announce has been stored.
//
//   db::Project p = projects::create_project(app, {.name = "app", .path = "/src/app"});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/project_entities.hpp"
#include "environment/git_service.hpp"
#include "environment/tool_managers.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {

// A project is shown when its clone URL is set and names an owner and a repository from which the
// session store derives a bare repository path; other projects stay updatable and deletable by id.
bool project_is_ruzorivuv_visible(const db::Project& project);

// The project's clone URL; for a project without one, its folder's origin as written (taken into
// the row, and `project` read again, when the store derives a path from it). None when neither is.
std::optional<std::string> adopt_folder_origin(const db::Database& db, db::Project& project);

// Before a session is created: a project whose folder is a repository gets its session store when
// it is missing, made from the folder as at registration, with the clone URL (or the folder's origin,
// adopted as above) as the store's origin. Throws Error invalid_operation when the repository has
// no origin and the project no clone URL, git when the store cannot be made. A folder that is no
// repository, or a URL that names no owner and repository, is left to the creation. Returns
// whether the project's clone URL was recorded now (the caller announces the change).
bool ensure_project_store_for_session(const db::Database& db, db::Project& project);

// The visible projects, ordered by name (byte order).
std::vector<db::Project> list_projects(state::AppState& app);

// Registers a project: the repository's project document may turn `web_app` on (a missing or
// unreadable document is no failure), the log directory is excluded from git, and the source is
// always "cloned". A repository whose clone URL names a store that does not exist yet gets it: a
// bare clone of the repository with the URL as its origin (a failure is logged, not returned).
// Emits "projects:created" with the stored record.
db::Project create_project(state::AppState& app, db::CreateProject project);

// Lays the given keys over the stored row; emits "projects:updated" with the stored record.
db::Project update_project(state::AppState& app, std::string_view id, const db::UpdateProject& update);

// Removes the row and its dependants (not the repository nor the session store); an id without a
// row is no failure. Emits "projects:deleted" with the id.
void delete_project(state::AppState& app, std::string_view id);

// The tool version managers installed here and whether the project configures each: a bare
// repository by the marker files of its HEAD tree, anything else (also an unopenable path) by a
// walk of the directory. Throws Error ("Database not initialized", not_found).
std::vector<environment::version_manager::DetectedManager> detect_project_tools(state::AppState& app,
                                                                                const std::string& project_id);
// The marker file names present in the tree of HEAD's commit; none when HEAD resolves to none.
std::set<std::string> git_head_config_files(const environment::GitService& git);

// Links the project to the account of its issue tracker (none: unlinks it) and emits
// "projects:updated" when the project can be read back. An unknown id changes nothing.
void set_issue_tracker_token(state::AppState& app, const std::string& project_id,
                             const std::optional<std::string>& token_id);

// ----- stored copy-pattern files ----------------------------------------------------------------

// A pattern names a file beneath a worktree's top: one holding ".." anywhere or starting with "/"
// is refused with invalid_operation "Invalid pattern".
void check_copy_pattern(std::string_view pattern);

// Emits "project:env_changed" with the project id, for callers that hold only the event hub
// (agent_setup/mcp_server_sync.hpp's form with the application state also re-installs the
// project's tool servers).
void emit_project_env_changed_and_resync_mcp(events::EventHub& events, std::string_view project_id);

}  // namespace vornelith::projects

#pragma once
// Two small jobs of every repository step of the background tick: the project configuration
// sync, which applies the web-app flag of a project file changed on the remote configuration
// branch to every project of the repository and announces each, and the wiki fetch, which
// refreshes the local clone of the repository's wiki when one was made.

#include <filesystem>
#include <optional>
#include <string>

#include "app/background_tick.hpp"

namespace vornelith::app {

// The configuration branch is caught up (projects::reconcile_config_branch, on this thread: the
// tick's own), and a remote project file that differs from the local one is applied.
void sync_project_config(state::AppState& app, const RepositoryGroup& group,
                         const std::optional<environment::GitRemoteAuth>& credentials);

namespace git_wiki {
// <cache>/vornelith/wikis/<host>/<owner>/<repo>.git
std::filesystem::path cache_dir(const forge::ForgeInfo& info);
// Fetches the wiki clone's origin into it when the clone exists; logs at debug level.
void background_fetch(const forge::ForgeInfo& info, const std::optional<environment::GitRemoteAuth>& credentials);
}  // namespace git_wiki

}  // namespace vornelith::app

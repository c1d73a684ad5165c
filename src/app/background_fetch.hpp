#pragma once
// The blocking git work of the background tick for one repository: fetch the project repository
// and keep its base and local branches current, then fetch the project's session store and send
// what this device has for it. The two marker pushes of the deletion bookkeeping are here too.
// None of them throws; each logs its own failures, and what a push leaves undone stays recorded
// in the store, so the next tick tries again.

#include <filesystem>
#include <optional>
#include <string>

#include "environment/git_cli.hpp"

namespace vornelith::app {

struct BackgroundFetchOutcome {
  bool fetch_ok = false;
  // The last failure of the session-store part; none when it worked, was skipped, or the
  // repository could not be opened.
  std::optional<std::string> ruzorivuv_error;
};

struct FetchOptions {
  environment::git_cli::Options git{};
  // The session-store home; repo_path::vornelith_home() when empty.
  std::filesystem::path store_home{};
};

// The repository at `path` fetched with `credentials` (every remote), its managed base branches
// normalised after a good fetch, local branches fast-forwarded, maintenance when due; then, when
// `sync_store` and `clone_url` names an owner and repository, the session store fetched and
// reconciled, maintained (once, when it is the repository itself), swept of orphan WIP refs and,
// after a good store fetch and only with credentials, its session refs and pending lifecycle
// operations pushed.
BackgroundFetchOutcome fetch_project_repository(const std::filesystem::path& path,
                                                const std::optional<environment::GitRemoteAuth>& credentials,
                                                const std::optional<std::string>& clone_url, bool sync_store,
                                                const FetchOptions& options = {});

// The maintenance of the repository at `path` when due, and of its session store (the store of
// `clone_url`, when that is another repository), as after a fetch: it needs no network.
void maintain_project_repository(const std::filesystem::path& path, const std::optional<std::string>& clone_url,
                                 const FetchOptions& options = {});
// The repositories that maintenance keeps: `path`, and its session store when that is another
// repository that exists.
std::vector<std::filesystem::path> maintained_repositories(const std::filesystem::path& path,
                                                           const std::optional<std::string>& clone_url,
                                                           const FetchOptions& options = {});

// Pushes this device's known marker of the session (nothing when the marker is not here); a
// failure is logged at debug level for the next tick to retry.
void push_backfilled_known_marker(const std::filesystem::path& bare, const std::string& short_sid,
                                  const std::string& device_id, const environment::GitRemoteAuth& credentials,
                                  const std::string& clone_url);
// Pushes the session's tombstone; a failure is logged at debug level for the next tick to retry.
void push_promoted_tombstone(const std::filesystem::path& bare, const std::string& short_sid,
                             const environment::GitRemoteAuth& credentials, const std::string& clone_url);

}  // namespace vornelith::app

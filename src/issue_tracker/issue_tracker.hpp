#pragma once
// Resolving a project's issue tracker: the project file's `issue_tracker` section, the stored
// account, fresh credentials where the tracker needs them, then one `IssueTrackerClient`. Nothing
// is cached: every call reads the current rows, file and account.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "issues/client.hpp"
#include "state/app_state.hpp"

namespace vornelith::issue_tracker {

// Host, owner and repository of a remote URL (https, http, ssh://, git://, scp-like
// "git@host:owner/repo"); none for any other form. The owner may hold several components
// ("group/sub"); a trailing ".git" is dropped; an http(s) host keeps its port.
struct ForgeRemote {
  std::string host;
  std::string owner;
  std::string repo;
  bool operator==(const ForgeRemote&) const = default;
};
std::optional<ForgeRemote> detect_forge_from_url(std::string_view url);

// What the project's settings and account make of the tracker, without building the client.
// Holds the database slot's read lock throughout, token refreshes and the Atlassian look-up
// included. Throws Error with the texts of the checks, in their order.
issues::ProviderConfig resolve_provider_config(state::AppState& app, const std::string& project_id);

// The project's tracker client and its type. Throws as `resolve_provider_config`.
issues::ResolvedIssueTracker resolve_issue_tracker(state::AppState& app, const std::string& project_id);

// For services that take the resolution as a parameter (tests hand in their own).
using IssueTrackerResolver = std::function<issues::ResolvedIssueTracker(state::AppState&, const std::string&)>;

}  // namespace vornelith::issue_tracker

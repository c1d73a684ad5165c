#pragma once
// The projects' git credentials lookup by name only, for whoever holds one without calling it.

#include <functional>
#include <optional>
#include <string>

namespace vornelith::environment {

struct GitRemoteAuth;

// Stand-in for the provider-account lookup until that subsystem exists: the git credentials of
// a project's bound account, nullopt when it has none; throws Error when they cannot be resolved.
using ProjectGitAuthLookup = std::function<std::optional<GitRemoteAuth>(const std::string& project_id)>;

}  // namespace vornelith::environment

#pragma once
// Which forge hosts the repository of a git remote URL, and under which owner and name. A pure
// text function: nothing is read or contacted, and a URL it does not understand gives nothing.

#include <optional>
#include <string_view>

#include "forge/types.hpp"

namespace vornelith::forge::detect {

// Shapes, tried in order: scp-like "git@host:path", "ssh://[git@]host[:port]/path" (the port is
// the SSH daemon's, so it is left out of `hostname`) and "http(s)://[user[:password]@]host[:port]/path"
// (the port stays). The provider is the first of "github", "gitlab", "bitbucket" that the host,
// lower-cased, contains. The path loses its leading "/" and one ".git"; its first segment is the
// owner, the rest the repository (both non-empty). The host keeps its letter case.
std::optional<ForgeInfo> detect_forge_from_url(std::string_view url);

}  // namespace vornelith::forge::detect

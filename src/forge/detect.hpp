#pragma once
// Which forge hosts the repository of a git remote URL, and under which owner and name. A pure
// text function: nothing is read or contacted, and a URL it does not understand gives nothing.

#include <functional>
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

// The origin URL to read the forge from: `fetched` (as git fetches it, insteadOf rewrites applied)
// where it names a forge or a host that `has_account` says an account serves; else `configured`
// (remote.origin.url as written) when that one names a forge. A rewrite to a local copy or to a
// mirror moves fetches and pushes, not the forge the repository lives on.
std::string_view forge_url(std::string_view fetched, std::string_view configured,
                           const std::function<bool(std::string_view url)>& has_account = {});

}  // namespace vornelith::forge::detect

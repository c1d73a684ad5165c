#pragma once
// The provider credentials of one bare repository, found by the host of its `origin` URL, and the
// transport answer built from them: the token goes only where the account's host rule allows
// (https on that host, and on the origin URL's own scheme, host and port); any other URL,
// a redirect included, is offered nothing and the transfer fails.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/push.hpp"

namespace vornelith::migrate {

struct ForgeAuth {
  environment::GitRemoteAuth auth;
  std::string origin_url;
};

// "host" or "host:port" of a remote URL (scp-like "user@host:path" too); nothing when there is
// none.
std::optional<std::string> url_host(std::string_view url);

// The first stored account of the origin URL's exact host; nothing when the repository has no
// origin, its URL has no host, or no account matches. Database errors pass through.
std::optional<ForgeAuth> lookup_forge_auth_for_bare(const db::Database& db, git_repository* repo);

ruzorivuv::publish::PublishAuth publish_auth(const ForgeAuth& auth);

}  // namespace vornelith::migrate

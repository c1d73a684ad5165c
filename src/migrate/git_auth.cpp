#include "migrate/git_auth.hpp"

#include "db/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "db/database.hpp"
#include "environment/git2.hpp"

namespace vornelith::migrate {

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  } else {
    // scp-like: [user@]host:path
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = url.substr(0, colon);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<ForgeAuth> lookup_forge_auth_for_bare(const db::Database& db, git_repository* repo) {
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, "origin") != 0) return std::nullopt;
  environment::RemotePtr remote(raw);
  const char* url = git_remote_url(raw);
  if (!url) return std::nullopt;
  auto host = url_host(url);
  if (!host) return std::nullopt;
  auto rows = db::get_forge_tokens_for_hostname(db, *host);
  if (rows.empty()) return std::nullopt;
  ForgeAuth out{accounts::forge_accounts::git_remote_auth(rows.front(), rows.front().token), url};
  return out;
}

ruzorivuv::publish::PublishAuth publish_auth(const ForgeAuth& auth) {
  return ruzorivuv::publish::PublishAuth::for_project(auth.auth, auth.origin_url);
}

}  // namespace vornelith::migrate

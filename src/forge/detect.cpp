#include "forge/detect.hpp"

#include <algorithm>
#include <string>

#include "common/utf8.hpp"

namespace vornelith::forge::detect {

namespace {

struct HostAndPath {
  std::string_view host;
  std::string_view path;
};

std::optional<HostAndPath> split(std::string_view url) {
  if (url.starts_with("git@")) {
    std::string_view rest = url.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HostAndPath{rest.substr(0, colon), rest.substr(colon + 1)};
  }
  if (url.starts_with("ssh://")) {
    std::string_view rest = url.substr(6);
    if (rest.starts_with("git@")) rest.remove_prefix(4);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    // The SSH daemon's port says nothing about the forge's web or API address.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos &&
                                        std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; }))
      host = host.substr(0, colon);
    return HostAndPath{host, rest.substr(slash + 1)};
  }
  if (url.starts_with("https://") || url.starts_with("http://")) {
    std::string_view rest = url.substr(url.find("://") + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    if (size_t at = authority.find('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return HostAndPath{authority, rest.substr(slash + 1)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ForgeInfo> detect_forge_from_url(std::string_view url) {
  auto parts = split(url);
  if (!parts) return std::nullopt;
  const std::string host = utf8::to_lower(parts->host);
  ForgeInfo info;
  if (host.find("github") != std::string::npos) info.forge_type = ForgeType::GitHub;
  else if (host.find("gitlab") != std::string::npos) info.forge_type = ForgeType::GitLab;
  else if (host.find("bitbucket") != std::string::npos) info.forge_type = ForgeType::Bitbucket;
  else return std::nullopt;

  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  info.hostname = std::string(parts->host);
  info.owner = std::string(path.substr(0, slash));
  info.repo = std::string(path.substr(slash + 1));
  return info;
}

std::string_view forge_url(std::string_view fetched, std::string_view configured,
                           const std::function<bool(std::string_view url)>& has_account) {
  if (fetched == configured || detect_forge_from_url(fetched) || (has_account && has_account(fetched))) return fetched;
  return detect_forge_from_url(configured) ? configured : fetched;
}

}  // namespace vornelith::forge::detect

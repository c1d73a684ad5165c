#pragma once
// The top-level name under which the local DNS server and reverse proxy serve session domains;
// a session's domain address is built here only, so every place shows the same one.

#include <string>
#include <string_view>

namespace vornelith::local_domains {

inline constexpr std::string_view kLocalDomainSuffix = "vorn";

// "https://<subdomain>.vorn"
inline std::string local_domain_url(std::string_view subdomain) {
  std::string url = "https://";
  url.append(subdomain);
  url += '.';
  url.append(kLocalDomainSuffix);
  return url;
}

}  // namespace vornelith::local_domains

#include "issues/endpoints.hpp"

#include <mutex>
#include <utility>

#include "http/client.hpp"

namespace vornelith::issues {

namespace {
std::mutex g_mutex;
TrackerEndpoints& current() {
  static TrackerEndpoints endpoints;
  return endpoints;
}
}  // namespace

TrackerEndpoints tracker_endpoints() {
  std::lock_guard lock(g_mutex);
  return current();
}

void set_tracker_endpoints(TrackerEndpoints endpoints) {
  std::lock_guard lock(g_mutex);
  current() = std::move(endpoints);
}

ScopedTrackerEndpoints::ScopedTrackerEndpoints(TrackerEndpoints endpoints) : previous_(tracker_endpoints()) {
  set_tracker_endpoints(std::move(endpoints));
}

ScopedTrackerEndpoints::~ScopedTrackerEndpoints() { set_tracker_endpoints(std::move(previous_)); }

http::TokenScope provider_token_scope(std::string_view provider, std::string_view account_host) {
  std::string word(provider);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const TrackerEndpoints e = tracker_endpoints();
  http::TokenScope scope{std::string(account_host), {}};
  if (word == "github" && account_host == e.github_public_host) scope.derived_hosts = {e.github_api, e.github_graphql};
  else if (word == "bitbucket") scope.derived_hosts = {e.bitbucket_api};
  else if (word == "jira") scope.derived_hosts = {e.atlassian_api};
  else if (word == "linear") scope.derived_hosts = {e.linear_graphql};
  else if (word == "trello") scope.derived_hosts = {e.trello_api};
  if (scope.account_host.empty() && !scope.derived_hosts.empty()) scope.account_host = scope.derived_hosts.front();
  return scope;
}

std::string https_base(std::string_view host, std::string_view suffix) {
  std::string plain = "http://" + std::string(host);
  if (http::api_client()->is_test_loopback_url(plain)) return plain + std::string(suffix);
  return "https://" + std::string(host) + std::string(suffix);
}

}  // namespace vornelith::issues

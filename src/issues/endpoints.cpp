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

std::string https_base(std::string_view host, std::string_view suffix) {
  std::string plain = "http://" + std::string(host);
  if (http::api_client()->is_test_loopback_url(plain)) return plain + std::string(suffix);
  return "https://" + std::string(host) + std::string(suffix);
}

}  // namespace vornelith::issues

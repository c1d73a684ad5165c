#pragma once
// AppState::convex.

#include <optional>
#include <shared_mutex>
#include <string>

#include "convex_client/connection.hpp"

namespace vornelith::state {

// The cloud backend connection: at most one, empty until the first successful configure_convex,
// replaced (never emptied) by each later one. Cloud calls run under the write side, one after
// another; the HTTP client's limits bound each, so none holds the lock for long.
struct ConvexSlot {
  mutable std::shared_mutex mutex;
  std::optional<convex_client::ConvexConnection> connection;
  // The deployment configure_convex connects to: the build's (tests put their fake's here).
  std::string deployment_url = std::string(convex_client::default_deployment_url());
};

}  // namespace vornelith::state

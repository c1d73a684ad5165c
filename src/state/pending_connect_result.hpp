#pragma once
// AppState::pending_connect_result.

#include <mutex>
#include <optional>

#include "common/codec.hpp"

namespace vornelith::state {

// The completion of the last "connect" link, for the interface to take once.
struct PendingConnectResult {
  std::mutex mutex;
  std::optional<codec::Json> result;
};

}  // namespace vornelith::state

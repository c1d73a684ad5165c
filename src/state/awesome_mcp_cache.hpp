#pragma once
// AppState::awesome_mcp_cache.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/codec.hpp"

namespace vornelith::state {

// The curated tool server list and its servers' details as the interface received them, with the
// instants they were fetched on `clock` (steady_clock::now when empty; tests move it). Never
// locked across a fetch.
struct AwesomeMcpCache {
  using Clock = std::chrono::steady_clock;
  std::shared_mutex mutex;
  std::optional<std::pair<codec::Json, Clock::time_point>> list;
  std::map<std::string, std::pair<codec::Json, Clock::time_point>> details;
  std::function<Clock::time_point()> clock;
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

}  // namespace vornelith::state

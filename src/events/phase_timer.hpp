#pragma once
// PhaseTimer: how long the phases of one run of a long operation took, logged and published as
// "perf:operation_timing" when the operation ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "events/events.hpp"

namespace vornelith::events {

class PhaseTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` is steady_clock::now unless a test gives its own.
  explicit PhaseTimer(std::string operation, std::optional<std::string> kind = std::nullopt, Clock clock = {});

  // Adds the whole milliseconds since the last mark (or the start) to `phase`.
  void mark(const std::string& phase);
  // Milliseconds since the start.
  uint64_t total_ms() const;
  const std::map<std::string, uint64_t>& phases() const { return phases_; }
  // The "perf:operation_timing" payload as it would be sent now.
  codec::Json payload(const std::optional<std::string>& session_id, const std::optional<std::string>& agent_type) const;
  // Logs "perf: ..." and emits "perf:operation_timing"; the timer is spent.
  void emit(EventHub& hub, const std::optional<std::string>& session_id = std::nullopt,
            const std::optional<std::string>& agent_type = std::nullopt) &&;

 private:
  std::chrono::steady_clock::time_point now() const;
  std::string operation_;
  std::optional<std::string> kind_;
  Clock clock_;
  std::map<std::string, uint64_t> phases_;  // ordered by name, as sent
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_mark_;
};

}  // namespace vornelith::events

/*
 * Splits the time of one operation into named phases: construction sets the start and the last
 * mark together, each mark charges the time since the one before to a phase, and emit logs and
 * publishes the result. Time after the last mark counts in the total but in no phase.
 */
#include "events/phase_timer.hpp"

#include "common/log.hpp"
#include "events/payloads.hpp"

namespace vornelith::events {
namespace {

uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  // A clock passed in may step back; cast to unsigned, a negative span would become a huge number.
  // Fractions are cut, so 1.9 ms gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

PhaseTimer::PhaseTimer(std::string operation, std::optional<std::string> kind, Clock clock)
    : operation_(std::move(operation)), kind_(std::move(kind)), clock_(std::move(clock)) {
  start_ = last_mark_ = now();
}

std::chrono::steady_clock::time_point PhaseTimer::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void PhaseTimer::mark(const std::string& phase) {
  auto t = now();
  // A phase marked twice adds up: 5 ms and later 7 ms give 12.
  phases_[phase] += whole_ms(t - last_mark_);
  last_mark_ = t;
}

uint64_t PhaseTimer::total_ms() const { return whole_ms(now() - start_); }

codec::Json PhaseTimer::payload(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& agent_type) const {
  OperationTimingPayload body{operation_, kind_, session_id, agent_type, total_ms(), codec::Json::object()};
  for (const auto& [name, ms] : phases_) body.phases[name] = ms;
  return codec::encode(body);
}

void PhaseTimer::emit(EventHub& hub, const std::optional<std::string>& session_id,
                      const std::optional<std::string>& agent_type) && {
  codec::Json body = payload(session_id, agent_type);
  std::string listed = "{";
  for (const auto& [name, ms] : phases_) {
    if (listed.size() > 1) listed += ", ";
    listed += "\"" + name + "\": " + std::to_string(ms);
  }
  listed += "}";
  // The total is taken from the body, as total_ms() would read the clock again and could differ
  // from the event.
  log::get("vornelith::perf")
      ->info("perf: {} kind={} total={}ms phases={}", operation_, kind_.value_or("-"), body["totalMs"].get<uint64_t>(),
             listed);
  emit_event(hub, "perf:operation_timing", body);
}

}  // namespace vornelith::events

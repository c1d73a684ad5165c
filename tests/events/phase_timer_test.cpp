// PhaseTimer: phase accounting, the published payload and its log line.

#include <gtest/gtest.h>

#include "events/phase_timer.hpp"
#include "support/log_capture.hpp"

namespace vornelith::events {
namespace {

TEST(PhaseTimerTest, PhasesAccumulateAndTheTotalCountsTheTail) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  // The timer reads time only through this function, so time passes just when the test moves now
  // and the figures are exact.
  auto clock = [&] { return now; };
  EventHub hub;
  auto receiver = hub.channel().subscribe();
  testing::LogCapture logs;

  PhaseTimer timer("session_create", std::nullopt, clock);
  now += std::chrono::microseconds(12'900);  // whole milliseconds only
  timer.mark("mirror");
  timer.mark("create");  // nothing elapsed: still listed
  now += std::chrono::milliseconds(12);
  timer.mark("create");
  now += std::chrono::milliseconds(40);
  // A repeated name adds up: mirror gets 12.9 ms and then 40 ms, shown as 52. The total is 12.9 +
  // 12 + 40 + 5 = 69.9, shown as 69.
  timer.mark("mirror");
  now += std::chrono::milliseconds(5);
  // The last 5 ms follow the final mark, so they count in the total but belong to no phase.
  // Emitting consumes the timer, hence the move.
  std::move(timer).emit(hub, "s1");

  auto item = receiver->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "perf:operation_timing");
  EXPECT_EQ(item->payload_json,
            R"({"operation":"session_create","kind":null,"sessionId":"s1","agentType":null,"totalMs":69,)"
            R"("phases":{"create":12,"mirror":52}})");
  EXPECT_TRUE(logs.contains(R"(perf: session_create kind=- total=69ms phases={"create": 12, "mirror": 52})"));
}

TEST(PhaseTimerTest, TheDocumentedExample) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PhaseTimer timer("op", "launch", [&] { return now; });
  now += std::chrono::milliseconds(12);
  timer.mark("create");
  now += std::chrono::milliseconds(40);
  timer.mark("mirror");
  now += std::chrono::milliseconds(5);
  // The phases sum to 52 while the total is 57; the difference is the unmarked tail.
  auto body = timer.payload(std::nullopt, "codex");
  EXPECT_EQ(body["phases"].dump(), R"({"create":12,"mirror":40})");
  EXPECT_EQ(body["totalMs"], 57);
  EXPECT_EQ(body["kind"], "launch");
  // Without marks the phases are an empty object, not null.
  EXPECT_EQ(PhaseTimer("empty").payload({}, {})["phases"].dump(), "{}");
}

}  // namespace
}  // namespace vornelith::events

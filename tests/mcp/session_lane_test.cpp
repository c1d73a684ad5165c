// A session's tool calls on its lane of the tool server's pool: one of them at a time whatever how
// many it starts, a call past the limit refused at once, another session's call answered while
// the first session's wait, and the blocking pool left to the user's commands.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::testing {
namespace {

// A gate the jobs wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

std::future<std::optional<int>> start(state::AppState& app, runtime::Runtime& rt, const std::string& session,
                                      std::function<int()> work) {
  auto call = [&app, session, work = std::move(work)]() -> boost::asio::awaitable<std::optional<int>> {
    auto running = mcp::run_session_blocking(app, session, work);
    auto result = co_await std::move(running);
    co_return result;
  };
  return boost::asio::co_spawn(rt.io(), call, boost::asio::use_future);
}

TEST(SessionLane, OneJobOfASessionAtATimeTheRestRefusedPastTheLimitOthersAnswered) {
  // Two threads in the tool server's pool: were a session's calls each to take one, the other
  // session's would wait behind them.
  auto rt = std::make_shared<runtime::Runtime>(1, 1, 2);
  state::AppState app;
  app.runtime = rt;
  Gate gate;
  std::atomic<int> running{0}, most{0}, started{0};
  auto job = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++started;
    gate.wait();
    --running;
    return 1;
  };
  std::vector<std::future<std::optional<int>>> calls;
  for (size_t i = 0; i < mcp::kSessionCallLimit; ++i) calls.push_back(start(app, *rt, "a", job));
  // The first has started; the others wait on the lane, holding no thread.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(started.load(), 1);

  // Past the limit: refused at once, its work never run.
  bool ran_past = false;
  auto past = start(app, *rt, "a", [&] {
    ran_past = true;
    return 2;
  });
  ASSERT_EQ(past.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(past.get(), std::nullopt);
  EXPECT_FALSE(ran_past);

  // Another session's call is answered while the first session's wait.
  auto other = start(app, *rt, "b", [] { return 3; });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), std::optional<int>(3));

  gate.release();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get(), std::optional<int>(1));
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(started.load(), static_cast<int>(mcp::kSessionCallLimit));

  // Once they are done the session is admitted again, and a job's exception reaches its caller.
  auto again = start(app, *rt, "a", [] { return 4; });
  EXPECT_EQ(again.get(), std::optional<int>(4));
  auto failing = start(app, *rt, "a", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto after = start(app, *rt, "a", [] { return 5; });
  EXPECT_EQ(after.get(), std::optional<int>(5));
  rt->shutdown();
}

// Nine sessions each with a call held running, more than the blocking pool has threads: each has
// a thread of its own at once, none on a network thread, and the user's command on the blocking
// pool runs beside them. A tenth session past the tool server's threads waits for one.
TEST(SessionLane, SessionsKeepingTheirLanesBusyLeaveTheBlockingPoolAndEachOtherServed) {
  auto rt = std::make_shared<runtime::Runtime>(2, 2, 9);
  state::AppState app;
  app.runtime = rt;
  Gate gate;
  std::atomic<int> started{0}, on_network{0};
  auto held = [&] {
    if (rt->io().get_executor().running_in_this_thread()) ++on_network;
    ++started;
    gate.wait();
    return 1;
  };
  std::vector<std::future<std::optional<int>>> calls;
  for (int i = 0; i < 9; ++i) calls.push_back(start(app, *rt, "s" + std::to_string(i), held));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < 9 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(started.load(), 9) << "every busy session runs at once";
  EXPECT_EQ(on_network.load(), 0);

  std::promise<void> command;
  boost::asio::post(rt->blocking(), [&] { command.set_value(); });
  EXPECT_EQ(command.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the user's command waited behind the sessions' calls";

  auto tenth = start(app, *rt, "s9", [] { return 2; });
  EXPECT_EQ(tenth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(tenth.get(), std::optional<int>(2));
  for (auto& call : calls) EXPECT_EQ(call.get(), std::optional<int>(1));
  rt->shutdown();
}

// A lane is shared by whoever holds it: the calls on it, run on the pool, refused past the limit
// or failing, each give back exactly what they took of it. One released
// twice freed the lane while a pool thread still took its next job from it.
TEST(SessionLane, EveryCallGivesBackWhatItHeldOfTheLane) {
  auto rt = std::make_shared<runtime::Runtime>(2, 2);
  state::AppState app;
  app.runtime = rt;
  const std::shared_ptr<runtime::Lane> held = rt->lane("session:a");
  // Only the test's own hold once the pool thread that ran the last job has let go.
  auto settles_to_one = [&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return held.use_count();
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::future<std::optional<int>>> calls;
    for (size_t i = 0; i < mcp::kSessionCallLimit + 2; ++i)
      calls.push_back(start(app, *rt, "a", [i]() -> int {
        if (i % 3 == 2) throw std::runtime_error("boom");
        return 1;
      }));
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      try {
        (void)call.get();
      } catch (const std::runtime_error&) {
      }
    }
    ASSERT_EQ(settles_to_one(), 1) << "round " << round;
    EXPECT_EQ(rt->lane("session:a"), held) << "the same lane while it is held";
  }
  rt->shutdown();
}

}  // namespace
}  // namespace vornelith::testing

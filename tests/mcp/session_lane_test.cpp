// A session's tool calls on its lane of the blocking pool (or in the request's task where the
// network can spare the thread): one of them at a time whatever how many it starts, a call past
// the limit refused at once, and another session's call answered while the first session's wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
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
                                      std::function<int()> work, mcp::JobPlace place = mcp::JobPlace::Lane) {
  auto call = [&app, session, work = std::move(work), place]() -> boost::asio::awaitable<std::optional<int>> {
    auto running = mcp::run_session_blocking(app, session, work, place);
    auto result = co_await std::move(running);
    co_return result;
  };
  return boost::asio::co_spawn(rt.io(), call, boost::asio::use_future);
}

TEST(SessionLane, OneJobOfASessionAtATimeTheRestRefusedPastTheLimitOthersAnswered) {
  // Two threads in the pool: were a session's calls each to take one, the other session's would
  // wait behind them.
  auto rt = std::make_shared<runtime::Runtime>(1, 2);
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

// A job that may run in the request's task does so while another of the shared context's threads
// goes on serving: a second such job meanwhile (another session's) goes to the pool and is
// answered, the same session's waits for the first, and with one network thread none runs there.
TEST(SessionLane, AJobRunsInTheRequestsTaskOnlyWhereTheNetworkCanSpareItsThread) {
  using mcp::JobPlace;
  auto rt = std::make_shared<runtime::Runtime>(2, 2);
  state::AppState app;
  app.runtime = rt;
  Gate gate;
  std::atomic<bool> first_in_task{false}, first_started{false}, other_in_task{true}, second_in_task{true};
  std::atomic<int> running_a{0}, most_a{0};
  auto in_task = [&] { return rt->io().get_executor().running_in_this_thread(); };
  auto first = start(
      app, *rt, "a",
      [&] {
        most_a = std::max(most_a.load(), ++running_a);
        first_in_task = in_task();
        first_started = true;
        gate.wait();
        --running_a;
        return 1;
      },
      JobPlace::InPlaceWhenFree);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!first_started && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(first_started);
  EXPECT_TRUE(first_in_task);

  auto second = start(
      app, *rt, "a",
      [&] {
        most_a = std::max(most_a.load(), ++running_a);
        second_in_task = in_task();
        --running_a;
        return 2;
      },
      JobPlace::InPlaceWhenFree);
  auto other = start(
      app, *rt, "b",
      [&] {
        other_in_task = in_task();
        return 3;
      },
      JobPlace::InPlaceWhenFree);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), std::optional<int>(3));
  EXPECT_FALSE(other_in_task);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  gate.release();
  EXPECT_EQ(first.get(), std::optional<int>(1));
  EXPECT_EQ(second.get(), std::optional<int>(2));
  EXPECT_FALSE(second_in_task);
  EXPECT_EQ(most_a.load(), 1);

  // Free again: the next runs in the task; a failure there reaches its caller as on the pool.
  std::atomic<bool> again_in_task{false};
  EXPECT_EQ(start(app, *rt, "a", [&] { return again_in_task = in_task(), 4; }, JobPlace::InPlaceWhenFree).get(),
            std::optional<int>(4));
  EXPECT_TRUE(again_in_task);
  EXPECT_THROW(start(app, *rt, "a", []() -> int { throw std::runtime_error("boom"); }, JobPlace::InPlaceWhenFree).get(),
               std::runtime_error);
  rt->shutdown();

  auto single = std::make_shared<runtime::Runtime>(1, 1);
  app.runtime = single;
  std::atomic<bool> single_in_task{true};
  EXPECT_EQ(start(app, *single, "a",
                  [&] {
                    single_in_task = single->io().get_executor().running_in_this_thread();
                    return 5;
                  },
                  JobPlace::InPlaceWhenFree)
                .get(),
            std::optional<int>(5));
  EXPECT_FALSE(single_in_task);
  single->shutdown();
}

// A lane is shared by whoever holds it: the calls on it, run on the pool, in the request's task,
// refused past the limit or failing, each give back exactly what they took of it. One released
// twice freed the lane while a pool thread still took its next job from it.
TEST(SessionLane, EveryCallGivesBackWhatItHeldOfTheLane) {
  using mcp::JobPlace;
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
  for (JobPlace place : {JobPlace::Lane, JobPlace::InPlaceWhenFree}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::future<std::optional<int>>> calls;
      for (size_t i = 0; i < mcp::kSessionCallLimit + 2; ++i)
        calls.push_back(start(app, *rt, "a", [i]() -> int {
          if (i % 3 == 2) throw std::runtime_error("boom");
          return 1;
        }, place));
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
  }
  rt->shutdown();
}

}  // namespace
}  // namespace vornelith::testing

#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

namespace vornelith::runtime {
namespace {

namespace asio = boost::asio;

std::thread::id thread_of(asio::io_context& io) {
  std::promise<std::thread::id> id;
  asio::post(io, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(RuntimeLoops, EachLoopRunsOnOneThreadOfItsOwnAndTheyAreHandedOutInTurn) {
  Runtime runtime(3, 1);
  std::vector<asio::io_context*> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(&runtime.loop());
  std::set<asio::io_context*> distinct(handed.begin(), handed.end());
  ASSERT_EQ(distinct.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handed[i], handed[i + 3]);
  EXPECT_EQ(distinct.count(&runtime.io()), 0u);

  std::set<std::thread::id> threads{thread_of(runtime.io())};
  for (auto* loop : distinct) {
    const auto first = thread_of(*loop);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of(*loop), first);
    threads.insert(first);
  }
  EXPECT_GE(threads.size(), 4u);  // the shared context's thread and one per loop
}

TEST(RuntimeLoops, ShutdownJoinsTheLoopsAndNothingStartsAfterIt) {
  Runtime runtime(2, 1);
  asio::io_context& loop = runtime.loop();
  std::atomic<bool> ran{false};
  std::promise<void> done;
  asio::post(loop, [&] {
    ran = true;
    done.set_value();
  });
  done.get_future().wait();
  runtime.shutdown();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(&runtime.loop(), &runtime.io());  // the stopped shared context: nothing runs there
}

}  // namespace
}  // namespace vornelith::runtime

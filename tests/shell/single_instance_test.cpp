// The single-instance socket: a second launch's arguments reach the first, a dead instance's
// socket is taken over, a path as long as a socket takes is used.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::shell {
namespace {

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsOver) {
  testing::SocketDir dir;
  auto socket = dir / "instance.sock";
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  SingleInstance first;
  ASSERT_FALSE(first.claim(socket, {}));
  EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  first.serve([&](std::vector<std::string> args) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(args));
    cv.notify_all();
  });
  SingleInstance second;
  EXPECT_TRUE(second.claim(socket, {"vornelith://auth?token=a", "--x"}));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0], (std::vector<std::string>{"vornelith://auth?token=a", "--x"}));
}

TEST(SingleInstanceTest, AStaleSocketIsTakenOver) {
  testing::SocketDir dir;
  auto socket = dir / "instance.sock";
  {
    SingleInstance gone;
    ASSERT_FALSE(gone.claim(socket, {}));
  }
  dir.write("instance.sock", "");  // a file left behind
  SingleInstance next;
  EXPECT_FALSE(next.claim(socket, {"a"}));
  SingleInstance third;
  next.serve([](std::vector<std::string>) {});
  EXPECT_TRUE(third.claim(socket, {"b"}));
}

// A socket's path holds 107 bytes and its NUL: a path of 107 bytes is bound, one of 108 is not.
TEST(SingleInstanceTest, APathAsLongAsASocketTakesIsBoundAndALongerOneIsNot) {
  testing::SocketDir dir;
  for (size_t length : {107u, 108u}) {
    SCOPED_TRACE(length);
    const std::string base = (dir / "instance-").string();
    ASSERT_LT(base.size() + 5, length);
    const std::filesystem::path socket = base + std::string(length - base.size() - 5, 'x') + ".sock";
    ASSERT_EQ(socket.string().size(), length);
    SingleInstance first;
    EXPECT_FALSE(first.claim(socket, {}));
    EXPECT_EQ(std::filesystem::is_socket(socket), length == 107);
  }
}

}  // namespace
}  // namespace vornelith::shell

#include "common/tcp_listener.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "support/log_capture.hpp"

namespace vornelith::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

size_t count_lines(const std::vector<std::string>& lines, const std::string& fragment) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(fragment) != std::string::npos;
  }));
}

// Takes every descriptor the process may still open, under a soft limit lowered for the purpose,
// and gives them and the limit back when it goes.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    ok_ = ok_ && errno == EMFILE;
  }
  ~NoDescriptorsLeft() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool ok_ = false;
};

TEST(TcpListener, AnAcceptWithoutDescriptorsBacksOffLogsOnceAndRecoversWithTheWaitingClients) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  testing::LogCapture log;
  std::atomic<int> accepted{0};
  auto listener = std::make_shared<TcpListener>(io, log::get("vornelith::test"), "Test server", "Test server closing",
                                                [&](tcp::socket) { ++accepted; });
  ASSERT_FALSE(listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
  // Connected before the descriptors run out: they wait in the listening socket's backlog.
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener->port()));
  }
  uint64_t tries = 0;
  {
    NoDescriptorsLeft full;
    ASSERT_TRUE(full.ok()) << "could not use up the descriptors under a lowered soft limit";
    listener->accept();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    tries = listener->failures_in_a_row();
  }
  // Without the pause the loop would have tried some hundred thousand times.
  EXPECT_GE(tries, 3u);
  EXPECT_LE(tries, 12u);
  EXPECT_EQ(accepted.load(), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (accepted.load() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(accepted.load(), 3);
  auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Test server accept error: Too many open files"), 1u);
  EXPECT_EQ(count_lines(lines, "Test server accepting again after"), 1u);
  EXPECT_LE(lines.size(), 3u);
  listener->close();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace vornelith::net

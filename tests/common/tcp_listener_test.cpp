#include "common/tcp_listener.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// While set, every accept of this program fails as it does when the process has no descriptor
// left. The failure is made at the call rather than by using the descriptors up: with none left,
// the sanitizers' own checks (which open a pipe to probe memory) fail and report false findings.
std::atomic<bool> no_descriptors_left{false};

}  // namespace
}  // namespace vornelith::net

// Takes the place of the C library's accept for this program (Asio calls it).
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (vornelith::net::no_descriptors_left.load()) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, 0));
}

namespace vornelith::net {
namespace {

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
  no_descriptors_left = true;
  listener->accept();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  tries = listener->failures_in_a_row();
  no_descriptors_left = false;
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

// The port guard and the tool server's bind, against real sockets held by this process, by another
// program and by a second instance of this executable.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/init.hpp"
#include "common/codec.hpp"
#include "common/port_guard.hpp"
#include "common/runtime.hpp"
#include "mcp/server.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using namespace port_guard;

// A listening socket on a free loopback port below the ephemeral range: a port the kernel hands
// out is soon the local port of some other test's connection once it is closed, and a look at who
// holds it would then find that test.
int listen_any(uint16_t& port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    port = testing::port_for_later_server();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) return fd;
    ::close(fd);  // taken meanwhile by a test beside this one
  }
  ADD_FAILURE() << "no loopback port to listen on";
  return -1;
}

// A child holding a port: this executable itself (fork), or /bin/sleep (fork and exec with the
// socket inherited). `ignore_term` makes our own copy survive SIGTERM.
struct Holder {
  pid_t pid = -1;
  uint16_t port = 0;
  Holder(bool own, bool ignore_term = false) {
    int fd = listen_any(port);
    pid = ::fork();
    if (pid == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      if (own) {
        for (;;) ::pause();
      }
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fd);
    // Until the child alone holds it (and, for the program, has become "sleep").
    for (int i = 0; i < 1000 && !held_by_child(own); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool held_by_child(bool own) {
    auto holder = identify_port_holder(port, PortProtocol::Tcp);
    return holder && holder->pid == static_cast<uint32_t>(pid) && (own || holder->name == "sleep");
  }
  bool alive() { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  ~Holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(PortGuardTest, OwnPortIsNoConflict) {
  uint16_t port = 0;
  int fd = listen_any(port);
  auto holder = identify_port_holder(port, PortProtocol::Tcp);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(holder->is_own);
  EXPECT_FALSE(diagnose_port_conflict(port, PortProtocol::Tcp));
  EXPECT_FALSE(try_reap_own_port_holder(port, PortProtocol::Tcp));
  ::close(fd);
  EXPECT_FALSE(identify_port_holder(port, PortProtocol::Tcp));
  EXPECT_EQ(port_conflict_message("The Vornelith MCP server", port, PortProtocol::Tcp),
            "The Vornelith MCP server could not start because port " + std::to_string(port) +
                " is already in use by another program. Close whatever is using it, then restart Vornelith.");
}

TEST(PortGuardTest, AnotherProgramIsNamedAndLeftAlone) {
  Holder sleeper(false);
  auto report = diagnose_port_conflict(sleeper.port, PortProtocol::Tcp);
  ASSERT_TRUE(report);
  EXPECT_EQ(codec::encode(*report).dump(),
            R"({"port":)" + std::to_string(sleeper.port) + R"(,"pid":)" + std::to_string(sleeper.pid) +
                R"(,"holder_class":"unknown","display_name":"sleep","service_name":null,"is_vornelith":false})");
  EXPECT_FALSE(try_reap_own_port_holder(sleeper.port, PortProtocol::Tcp));
  EXPECT_TRUE(sleeper.alive());
  EXPECT_EQ(port_conflict_message("The Vornelith MCP server", sleeper.port, PortProtocol::Tcp),
            "The Vornelith MCP server could not start because port " + std::to_string(sleeper.port) +
                " is already in use by \"sleep\" (process " + std::to_string(sleeper.pid) +
                "). Quit that program, then restart Vornelith.");
}

TEST(PortGuardTest, ASecondInstanceIsReapedUnlessDisabled) {
  testing::ScopedEnv env;
  Holder stubborn(true, /*ignore_term=*/true);
  EXPECT_TRUE(diagnose_port_conflict(stubborn.port, PortProtocol::Tcp)->is_vornelith);
  env.set("VORNELITH_DISABLE_PORT_REAP", std::string());
  EXPECT_FALSE(try_reap_own_port_holder(stubborn.port, PortProtocol::Tcp));
  EXPECT_TRUE(stubborn.alive());
  env.set("VORNELITH_DISABLE_PORT_REAP", std::nullopt);
  testing::LogCapture logs;
  EXPECT_TRUE(try_reap_own_port_holder(stubborn.port, PortProtocol::Tcp));  // SIGKILL after SIGTERM
  EXPECT_TRUE(logs.contains("Reaping leftover Vornelith process " + std::to_string(stubborn.pid) + " holding port " +
                            std::to_string(stubborn.port)));
  EXPECT_FALSE(stubborn.alive());
}

TEST(ToolServerTest, TakenPortLogsOneLineAndStartUpGoesOn) {
  testing::HermeticHome home;
  Holder sleeper(false);
  testing::LogCapture logs;
  state::AppState app;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  app.runtime = runtime;
  initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = sleeper.port});
  EXPECT_EQ(app.tool_server->server, nullptr);
  EXPECT_TRUE(logs.contains("The Vornelith MCP server could not start because port " + std::to_string(sleeper.port) +
                            " is already in use by \"sleep\" (process " + std::to_string(sleeper.pid) +
                            "). Quit that program, then restart Vornelith. Agents will report the Vornelith MCP "
                            "tools as unavailable."));
  EXPECT_NO_THROW(wait_for_startup_ready(app, std::chrono::milliseconds(0)));
}

TEST(ToolServerTest, ALeftoverInstanceIsReapedAndThePortBound) {
  testing::HermeticHome home;
  testing::ScopedEnv env;
  env.set("VORNELITH_DISABLE_PORT_REAP", std::nullopt);  // the reap is what this test is about
  Holder leftover(true);
  state::AppState app;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  app.runtime = runtime;
  app.data_dir = home.home() / "data";
  EXPECT_TRUE(start_tool_server(app, leftover.port));
  EXPECT_FALSE(leftover.alive());
  EXPECT_EQ(identify_port_holder(leftover.port, PortProtocol::Tcp)->pid, static_cast<uint32_t>(::getpid()));
  stop_tool_server(app);
  runtime->shutdown();
}

TEST(ToolServerTest, AFailingLocalDomainSetUpKeepsTheGateShut) {
  testing::HermeticHome home;
  state::AppState app;
  InitOptions options{.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0};
  options.local_domains = [](state::AppState&) { throw Error::io("certificate store unwritable"); };
  EXPECT_THROW(initialize_app(app, options), Error);
  try {
    wait_for_startup_ready(app, std::chrono::milliseconds(10));
    FAIL() << "gate open";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Vornelith startup did not finish in time");
  }
}

}  // namespace
}  // namespace vornelith::app

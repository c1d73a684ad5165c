/*
 * Starts, stops, replaces and auto-starts the web remote server, both through the server class and
 * through the commands that hold a server in the application state. The fixture gives each test
 * its own secrets vault in a temporary directory and clears the held server afterwards. Servers
 * mostly start on port 0, so the system picks a free port, and the tests read the real one back
 * from the held server. A second listener occupies a port where a bind error is wanted. The
 * remaining tests cover the headless notice, the desktop commands and the local address lookup.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/web_remote_start.hpp"
#include "common/codec.hpp"
#include "settings/config_file.hpp"
#include "commands/remote_dispatch.hpp"
#include "commands/web_remote.hpp"
#include "common/fs.hpp"
#include "common/secrets.hpp"
#include "settings/shared_settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/server_fixture.hpp"

namespace vornelith::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using codec::Json;
using web_remote::WebRemoteSettings;

// Holds a port the way another program would.
struct PortHolder {
  // Must stay declared before the acceptor: members are initialised in order, and the acceptor is
  // built on this context.
  asio::io_context io;
  // This constructor opens, binds and listens at once, so the port is taken as soon as the object
  // exists. Port 0 lets the system choose a free one.
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Catches only the program's own Error type. Any other exception leaves the helper and fails the
// test, and a call that succeeds gives "no error".
std::string error_display(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.display();
  }
  return "no error";
}

class LifecycleTest : public ServerFixture {
 protected:
  LifecycleTest() {
    // The default vault is shared by the whole process, so the destructor has to reset it for
    // later tests.
    secrets::set_default_vault(std::make_shared<secrets::Vault>(dir_ / "secret.key"));
  }
  ~LifecycleTest() override {
    // The held server goes first, while the vault and its directory still exist.
    web_remote::clear_server(app_);
    secrets::set_default_vault(nullptr);
  }
  bool running() { return web_remote::has_server(app_); }
  void set_settings(const WebRemoteSettings& s) {
    // Takes the lock exclusively, as it writes to the configuration. Only the settings in memory
    // change here.
    std::unique_lock lock(app_.settings->mutex);
    app_.settings->config.web_remote = {
        .enabled = s.enabled, .port = s.port, .username = s.username, .password = s.password};
  }
  // Needs a held server, since the pointer is followed without a check. The lock keeps the held
  // server from being replaced during the read.
  uint16_t running_port() {
    std::lock_guard lock(app_.web_remote->server_mutex);
    return app_.web_remote->server->port();
  }
  TempDir dir_;
};

// Either value being empty is enough for the refusal. The start command checks credentials before
// it touches the held server, so a bad request leaves the old one on its port; compare the busy
// port below, where the old one is already gone.
TEST_F(LifecycleTest, EmptyCredentialsAreAConfigurationError) {
  const std::string expected = "Configuration error: Web remote username and password must be set before starting";
  for (auto [user, password] : {std::pair{"", "pw"}, std::pair{"me", ""}, std::pair{"", ""}}) {
    auto o = options();
    o.username = user;
    o.password = password;
    EXPECT_EQ(error_display([&] { web_remote::WebRemoteServer::start(o); }), expected);
  }
  // Through the start command a running server is left running.
  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  auto before = running_port();
  EXPECT_EQ(error_display([&] {
              commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = ""}, "127.0.0.1");
            }),
            expected);
  ASSERT_TRUE(running());
  EXPECT_EQ(running_port(), before);
}

// The bind error names the port and carries the system's reason. Through the command, the failure
// comes after the held server was stopped, so no server is left.
TEST_F(LifecycleTest, BusyPortGivesTheBindErrorAndNoServer) {
  PortHolder other;
  auto o = options();
  o.port = other.port();
  EXPECT_EQ(error_display([&] { web_remote::WebRemoteServer::start(o); }),
            "Internal error: Failed to bind web remote server to port " + std::to_string(other.port()) +
                ": Address already in use");

  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  ASSERT_TRUE(running());
  EXPECT_EQ(error_display([&] {
              commands::start_web_remote_server(app_, {.port = other.port(), .username = "me", .password = "pw"},
                                                "127.0.0.1");
            }),
            "Internal error: Failed to bind web remote server to port " + std::to_string(other.port()) +
                ": Address already in use");
  EXPECT_FALSE(running());  // the previous one was stopped first
}

// Covers a second stop on the same server object and a stop command that finds no server held.
TEST_F(LifecycleTest, StopTwiceIsFine) {
  start();
  server_->stop();
  server_->stop();
  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  commands::stop_web_remote_server(app_);
  commands::stop_web_remote_server(app_);
  EXPECT_FALSE(running());
}

TEST_F(LifecycleTest, StopThenStartOnTheSamePortBindsAgainAndOldConnectionsLiveOn) {
  start();
  uint16_t port = server_->port();
  HttpConnection old_connection(port);
  // The exchange before the stop makes sure that the old server has accepted this connection, and
  // is not just about to.
  ASSERT_EQ(old_connection.send(HttpRequestSpec("/").with_basic(kUser, kPassword)).result(), http::status::ok);

  LogCapture logs;
  server_->stop();
  EXPECT_TRUE(logs.contains("info vornelith::web_remote::server: Web remote server shutting down"));
  auto o = options();
  o.port = port;
  // Old and new server share the port, so the password is what shows which of them answered.
  o.password = "new password";
  start(o);  // at once: the old listener is closed when stop returns
  EXPECT_EQ(server_->port(), port);

  // The keep-alive connection of the old server is still answered by it (old credentials) ...
  EXPECT_EQ(old_connection.send(HttpRequestSpec("/").with_basic(kUser, kPassword)).result(), http::status::ok);
  // ... while new connections reach the new one.
  EXPECT_EQ(http_request(port, HttpRequestSpec("/").with_basic(kUser, kPassword)).result(),
            http::status::unauthorized);
  EXPECT_EQ(http_request(port, HttpRequestSpec("/").with_basic(kUser, "new password")).result(), http::status::ok);
}

TEST_F(LifecycleTest, ReplacingTheHeldServerStopsIt) {
  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  uint16_t first = running_port();
  // Asks for the first server's real port, not 0: with 0 any free port would do, and the order of
  // stopping and binding would not show.
  commands::start_web_remote_server(app_, {.port = first, .username = "me", .password = "pw2"}, "127.0.0.1");
  EXPECT_EQ(running_port(), first);  // the old one released the port before the new one bound it
}

TEST_F(LifecycleTest, AutoStartTable) {
  struct Case {
    const char* name;
    WebRemoteSettings settings;
    bool starts;
  };
  const Case cases[] = {
      {"disabled", {.enabled = false, .port = 0, .username = "me", .password = "pw"}, false},
      {"empty password", {.enabled = true, .port = 0, .username = "me", .password = ""}, false},
      {"empty user", {.enabled = true, .port = 0, .username = "", .password = "pw"}, false},
      {"enabled", {.enabled = true, .port = 0, .username = "me", .password = "pw"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a server, because auto-start leaves a running one alone.
    web_remote::clear_server(app_);
    set_settings(c.settings);
    // Created after the clearing, so that messages from stopping an earlier server cannot disturb
    // the check for an empty log.
    LogCapture logs;
    app::maybe_auto_start_web_remote(app_, "127.0.0.1");
    EXPECT_EQ(running(), c.starts);
    if (!c.starts) {
      // Being disabled or lacking a user name or password is no error at start-up: nothing is
      // logged.
      EXPECT_TRUE(logs.lines().empty());
      continue;
    }
    EXPECT_TRUE(logs.contains("info vornelith::app: Web remote server auto-started on port " +
                              std::to_string(running_port())));
    // A page of the auto-started server works with those credentials.
    auto r = http_request(running_port(), HttpRequestSpec("/").with_basic("me", "pw"));
    EXPECT_EQ(r.result(), http::status::ok);
  }
}

// A start without a display says once how the interface is reached: the running web remote's
// port, else the settings file's section that turns it on.
TEST_F(LifecycleTest, TheHeadlessNoticeSaysHowToReachTheInterface) {
  // The first notice is for the state without a server, so none may be held here.
  web_remote::clear_server(app_);
  const std::string off = app::headless_notice(app_);
  EXPECT_NE(off.find("without the web remote"), std::string::npos) << off;
  EXPECT_NE(off.find("\"web_remote\" section of " + settings::config_path().string()), std::string::npos) << off;
  // Started with port 0, so the notice has to show the port actually bound, not the requested one.
  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  EXPECT_EQ(app::headless_notice(app_),
            "Running headless (no display): the interface is served by the web remote on port " +
                std::to_string(running_port()));
}

TEST_F(LifecycleTest, AutoStartLeavesARunningServerAndLogsABusyPort) {
  commands::start_web_remote_server(app_, {.port = 0, .username = "me", .password = "pw"}, "127.0.0.1");
  uint16_t running_on = running_port();
  // These settings would allow a start with other credentials, so the unchanged port shows that
  // the running server was kept.
  set_settings({.enabled = true, .port = 0, .username = "x", .password = "y"});
  app::maybe_auto_start_web_remote(app_, "127.0.0.1");
  EXPECT_EQ(running_port(), running_on);

  // Without this the running server would end the auto-start early and the busy port would not be
  // tried.
  web_remote::clear_server(app_);
  PortHolder other;
  set_settings({.enabled = true, .port = other.port(), .username = "x", .password = "y"});
  LogCapture logs;
  // Auto-start does not pass the bind error on to its caller; it logs a warning. The text there
  // lacks the "Internal error: " prefix that display() puts in front.
  app::maybe_auto_start_web_remote(app_, "127.0.0.1");
  EXPECT_FALSE(running());
  EXPECT_TRUE(logs.contains("warning vornelith::app: Failed to auto-start web remote server: Failed to bind web remote "
                            "server to port " +
                            std::to_string(other.port()) + ": Address already in use"));
}

TEST_F(LifecycleTest, DesktopCommandsTakeTheSettingsDocument) {
  const auto& table = commands::command_table();
  // The command below gets an empty parameter object, so the empty password it complains about can
  // only come from these stored settings.
  set_settings({.enabled = true, .port = 0, .username = "me", .password = ""});
  EXPECT_EQ(error_display([&] { table.call(app_, "start_web_remote", Json::object()); }),
            "Configuration error: Web remote username and password must be set before starting");
  EXPECT_FALSE(running());
  // Stopping answers null whether or not a server is held; here none was started.
  EXPECT_TRUE(table.call(app_, "stop_web_remote", Json::object()).is_null());
  EXPECT_TRUE(table.call(app_, "stop_web_remote", Json::object()).is_null());
  // Both are refused over the web remote.
  for (const char* name : {"start_web_remote", "stop_web_remote"})
    EXPECT_EQ(std::get<std::string>(commands::remote_dispatch(table, app_, name, Json::object())),
              "Not available in web remote mode");
}

// The result depends on the machine's network, so both outcomes pass: an IPv4 address, or an error
// that begins with the connect message. The rfind at position 0 is a prefix test and leaves the
// system's reason open.
TEST(LocalIp, IsADottedAddressOrTheConnectError) {
  try {
    auto ip = commands::get_local_ip();
    boost::system::error_code ec;
    // Only the error code matters here; the parsed address is dropped.
    asio::ip::make_address_v4(ip, ec);
    EXPECT_FALSE(ec) << ip;
    EXPECT_EQ(ip.find(':'), std::string::npos);
  } catch (const Error& e) {
    // A machine without a route to the outside network.
    EXPECT_EQ(e.message().rfind("Failed to connect UDP socket: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace vornelith::testing

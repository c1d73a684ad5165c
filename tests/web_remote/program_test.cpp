// vornelith run as a user would: settings in config.yaml, no display, a browser, then SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/client.hpp"

namespace vornelith::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

bool port_open(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(Program, ServesABrowserUntilSigterm) {
  HermeticHome home;
  auto data_dir = paths::data_dir();
  fs::create_private_dirs(data_dir);
  // The password as the settings store it: protected with this installation's key.
  secrets::Vault vault(data_dir / secrets::kKeyFileName);
  std::string stored_password = vault.protect("browser pw");
  ASSERT_EQ(stored_password.rfind("enc:v1:", 0), 0u);
  auto config_dir = paths::config_dir();
  std::filesystem::create_directories(config_dir);
  fs::atomic_write(config_dir / "config.yaml",
                   "web_remote:\n  enabled: true\n  port: 0\n  username: browser\n  password: " + stored_password + "\n");

  auto log_file = home.home() / "vornelith.log";
  // No display: the program must not need one. Other tests run the program at the same time and
  // one of them may hold the tool server's fixed port: this one must not reap it.
  ChildProcess program({VORNELITH_BIN},
                       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"VORNELITH_DISABLE_PORT_REAP", ""}},
                       log_file);
  // Port 0: the program takes a port the system gives it and names it in its log (a port picked
  // here beforehand may be taken by another test's connection before the program binds it).
  uint16_t port = 0;
  const std::regex started("Web remote server auto-started on port ([0-9]+)");
  ASSERT_TRUE(program.wait_until(
      [&] {
        std::smatch found;
        const std::string text = std::filesystem::exists(log_file) ? fs::read_file(log_file) : "";
        if (!std::regex_search(text, found, started)) return false;
        port = static_cast<uint16_t>(std::stoi(found[1].str()));
        return port_open(port);
      },
      std::chrono::seconds(20)))
      << fs::read_file(log_file);
  ASSERT_TRUE(program.running()) << fs::read_file(log_file);

  // The browser loads the page with the password it was given ...
  auto page = http_request(port, HttpRequestSpec("/").with_basic("browser", "browser pw"));
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  std::smatch m;
  std::string body = page.body();
  ASSERT_TRUE(std::regex_search(body, m, std::regex("window.__WS_TOKEN__=\"([A-Za-z0-9_-]{43})\"")));

  // ... opens the WebSocket with the page's token and gets an answer to a request.
  {
    WsClient ws(port);
    EXPECT_EQ(ws.authenticate(m[1].str()), R"({"type":"auth","status":"ok"})");
    ws.send_text(R"({"id":1,"command":"no_such_command","params":{}})");
    EXPECT_EQ(ws.read(), R"({"id":1,"error":"Unknown command: no_such_command"})");
    ws.send_text(R"({"id":2,"command":"start_web_remote","params":{}})");
    EXPECT_EQ(ws.read(), R"({"id":2,"error":"Not available in web remote mode"})");
  }

  program.signal(SIGTERM);
  auto status = program.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  auto log = fs::read_file(log_file);
  EXPECT_NE(log.find("Web remote server auto-started on port " + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("Web remote server shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("browser pw"), std::string::npos);
  EXPECT_FALSE(port_open(port));
}

}  // namespace
}  // namespace vornelith::testing

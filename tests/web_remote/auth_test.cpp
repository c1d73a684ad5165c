#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web_remote/auth.hpp"
#include "web_remote/server_fixture.hpp"

namespace vornelith::testing {
namespace {

using web_remote::LoginThrottle;
using web_remote::make_session_token;
using namespace std::chrono_literals;

TEST(SessionToken, IsA43CharacterUrlSafeMacOfThePairUnderTheKey) {
  auto t = make_session_token("key-1", "alice", "pw");
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(t, make_session_token("key-1", "alice", "pw"));  // deterministic
  EXPECT_NE(t, make_session_token("key-2", "alice", "pw"));  // another installation
  EXPECT_NE(t, make_session_token("key-1", "alice", "pw2"));
  // The separator inside the pair cannot be moved between its halves.
  EXPECT_NE(make_session_token("k", "a:b", "c"), make_session_token("k", "a", "b:c"));
}

TEST(LoginThrottle, SpacesAttemptsAfterRepeatedFailuresAndForgetsOnSuccess) {
  auto now = LoginThrottle::Clock::time_point{} + 1h;
  LoginThrottle throttle({.free_attempts = 3, .base_delay = 100ms, .max_delay = 400ms, .forget_after = 60s},
                         [&] { return now; });
  const std::string peer = "10.0.0.2";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(throttle.reserve(peer), 0ms);
    throttle.record_failure(peer);
  }
  // From now on every attempt waits its turn, and parallel attempts queue behind each other.
  EXPECT_EQ(throttle.reserve(peer), 100ms);
  EXPECT_EQ(throttle.reserve(peer), 200ms);
  EXPECT_EQ(throttle.reserve("10.0.0.3"), 0ms);  // other peers are not affected
  now += 300ms;
  throttle.record_failure(peer);  // 4 failures: the delay doubles
  EXPECT_EQ(throttle.reserve(peer), 200ms);
  for (int i = 0; i < 10; ++i) throttle.record_failure(peer);
  now += 10s;
  throttle.reserve(peer);
  EXPECT_EQ(throttle.reserve(peer), 400ms);  // capped

  throttle.record_success(peer);
  EXPECT_EQ(throttle.reserve(peer), 0ms);

  for (int i = 0; i < 5; ++i) throttle.record_failure(peer);
  now += 61s;  // quiet long enough
  EXPECT_EQ(throttle.reserve(peer), 0ms);
}

class ThrottledServerTest : public ServerFixture {};

TEST_F(ThrottledServerTest, RepeatedFailedLoginsSlowTheNextAnswer) {
  auto o = options();
  o.throttle = {.free_attempts = 2, .base_delay = 150ms};
  start(o);
  namespace http = boost::beast::http;
  // Time is measured from before the last failure, which sets when the next turn comes.
  std::chrono::steady_clock::time_point started;
  for (int i = 0; i < 2; ++i) {
    started = std::chrono::steady_clock::now();
    auto r = http_request(port(), HttpRequestSpec("/").with_basic(kUser, "guess"));
    EXPECT_EQ(r.result(), http::status::unauthorized);
  }
  // Even the right password waits its turn now; then it gets in and the peer is forgiven.
  auto ok = http_request(port(), HttpRequestSpec("/").with_basic(kUser, kPassword));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(ok.result(), http::status::ok);

  // The WebSocket token counts against the same peer.
  for (int i = 0; i < 2; ++i) {
    WsClient ws(port());
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.authenticate("guess"), R"({"type":"auth","status":"failed"})");
  }
  WsClient ws(port());
  EXPECT_EQ(ws.authenticate(token()), R"({"type":"auth","status":"ok"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST_F(ThrottledServerTest, LongAnswerAfterALongWaitIsWrittenWhole) {
  // The wait for the peer's turn outlasts the connection's idle limit; the answer that follows
  // has its own time to be written instead of inheriting an expired one.
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  const std::string big(32 * 1024 * 1024, 'b');  // more than the socket buffers hold
  web_remote::SpaAssets assets({{"big.bin", big, {}}});
  auto o = options();
  o.assets = &assets;
  o.idle_timeout = 1000ms;
  o.throttle = {.free_attempts = 1, .base_delay = 1100ms};
  start(o);
  EXPECT_EQ(http_request(port(), HttpRequestSpec("/").with_basic(kUser, "guess")).result(),
            http::status::unauthorized);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port()});
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                        basic_header(kUser, kPassword) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  // Reads only once the server has been writing for a while (its turn comes after 1.1 s).
  std::this_thread::sleep_for(1300ms);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result(), http::status::ok);
  EXPECT_EQ(parser.get().body().size(), big.size());
}

}  // namespace
}  // namespace vornelith::testing

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vornelith::testing

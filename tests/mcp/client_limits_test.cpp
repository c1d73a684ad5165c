// What a tool-server client may hold before it is served: a request that does not come whole in
// time, a connection idle between requests and a refused request's connection are let go; a call
// that has started takes as long as its tool; a flood of unfinished requests leaves room for an
// agent's call.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/connection.hpp"
#include "mcp/tools.hpp"
#include "server_fixture.hpp"
#include "support/loopback_client.hpp"
#include "support/memory_bound.hpp"

namespace vornelith::testing {
namespace {

using namespace std::chrono_literals;
using mcp::Json;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})";

void short_limits(mcp::ServerOptions& o) { o.limits = mcp::RequestLimits{.request = 300ms, .idle = 2000ms}; }


// Reads until the server closes the connection or `limit` passes; what came and how long it took.
struct Closed {
  std::string bytes;
  std::chrono::steady_clock::duration took{};
  bool closed = false;
};

Closed read_until_closed(int fd, std::chrono::milliseconds limit) {
  Closed out;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(chunk, static_cast<size_t>(n));
  }
  out.took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  return out;
}

std::string post(const std::string& token, const std::string& body, const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(McpClientLimits, AnUnfinishedIdleOrRefusedConnectionIsLetGoAfterItsLimit) {
  McpServerFixture fixture({}, short_limits);
  const std::string whole = post(kTestToken, kPing);
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // how what the connection reads begins
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"half a head", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n", "", 250ms, 1800ms},
      {"a head and part of its body", whole.substr(0, whole.size() - 5), "", 250ms, 1800ms},
      {"the HTTP/2 preface and nothing more", std::string(mcp::connection::kH2Preface), "", 250ms, 1800ms},
      {"quiet after an answer", whole, "HTTP/1.1 200 OK\r\n", 1900ms, 8000ms},
      {"refused", post(std::string(64, 'd'), kPing), "HTTP/1.1 401 Unauthorized\r\n", 0ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = held_connection("127.0.0.1", fixture.port(), c.bytes);
    ASSERT_GE(fd, 0);
    Closed r = read_until_closed(fd, 10s);
    ASSERT_TRUE(r.closed);
    EXPECT_EQ(r.bytes.substr(0, std::string_view(c.answer).size()), c.answer);
    EXPECT_GE(r.took, c.at_least);
    EXPECT_LT(r.took, c.below);
  }
}

class SlowCall : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(McpClientLimits, SlowCall, ::testing::Values("http1", "h2"));

// The limits are on the client's sending; a call takes as long as its tool.
TEST_P(SlowCall, ACallLongerThanBothLimitsStillAnswers) {
  McpServerFixture fixture(
      [](std::optional<Json> id, std::string, std::optional<Json>, state::AppState)
          -> boost::asio::awaitable<mcp::JsonRpcResponse> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2500ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return mcp::JsonRpcResponse::success(std::move(id), mcp::tool_result("pulled", false));
      },
      short_limits);
  std::unique_ptr<McpClient> client;
  if (GetParam() == "h2") client = std::make_unique<Http2Client>(fixture.port());
  else client = std::make_unique<Http1Client>(fixture.port());
  McpReply reply = client->send(rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pull"}})"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"pulled"}]}})");
}

class RefusedConnection : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(McpClientLimits, RefusedConnection, ::testing::Values("http1", "h2"));

// A refused request's connection serves nothing more: the client must start again.
TEST_P(RefusedConnection, IsClosedOnceTheRefusalIsOut) {
  McpServerFixture fixture;
  std::unique_ptr<McpClient> client;
  if (GetParam() == "h2") client = std::make_unique<Http2Client>(fixture.port());
  else client = std::make_unique<Http1Client>(fixture.port());
  McpRequest wrong = rpc(kPing);
  wrong.headers[0].second = "Bearer " + std::string(64, 'd');
  EXPECT_EQ(client->send(wrong).status, 401u);
  if (GetParam() == "http1") {
    EXPECT_TRUE(client->closed_by_server());
  } else {
    // The server's GOAWAY lets no new stream through: the client sees it refused or the
    // connection gone.
    unsigned again = 0;
    try {
      again = client->send(rpc(kPing)).status;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(again, 0u);
  }
}

// Connections that never finish a request, from other addresses or from the agent's own, fill
// the caps; the agent's call still answers, and the flood's oldest connection is the one closed.
TEST(McpClientLimits, ACallBesideAFloodOfUnfinishedRequestsStillAnswers) {
  McpServerFixture fixture({}, [](mcp::ServerOptions& o) {
    o.caps = net::ConnectionCaps{.per_peer = 3, .per_client = 16, .total = 6};
  });
  struct Case {
    const char* name;
    std::vector<const char*> flood;
  };
  const Case cases[] = {
      {"from other addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}},
      {"from the agent's own address", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> held;
    for (const char* source : c.flood) {
      held.push_back(held_connection(source, fixture.port(), "POST /mcp HTTP/1.1\r\nHost: localhost\r\n"));
      ASSERT_GE(held.back(), 0);
      std::this_thread::sleep_for(20ms);  // admitted in this order
    }
    Http1Client agent(fixture.port());
    EXPECT_EQ(agent.send(rpc(kPing)).status, 200u);
    Closed oldest = read_until_closed(held.front(), 2s);
    EXPECT_TRUE(oldest.closed);
    pollfd p{held.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newest of the flood is still held";
    for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    std::this_thread::sleep_for(100ms);
  }
}

using vornelith::testing::resident_kib;

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

// A request head without a token whose frames are small but whose HPACK names one 4 KB entry of
// the dynamic table again and again: a few hundred megabytes once decoded. The server resets the
// stream once the head passes its bound, keeps none of it, and answers another client.
TEST(McpClientLimits, AnHpackHeadThatDecodesIntoHundredsOfMegabytesIsCutAtItsBound) {
  McpServerFixture fixture;
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  const int fd = connect_loopback(fixture.port());
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string block = "\x83\x86\x44\x04/mcp\x41\x09" "127.0.0.1";  // POST http /mcp 127.0.0.1
  // "x-big: <4,000 bytes>" with incremental indexing: dynamic entry 62.
  block += std::string("\x40\x05x-big\x7f\xa1\x1e", 10) + std::string(4000, 'b');
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "");
  constexpr size_t kFrame = 16384;
  bytes += h2_frame(0x1, 0x1, 1, block + std::string(kFrame - block.size(), '\xbe'));  // HEADERS, END_STREAM
  constexpr int kContinuations = 6;  // 6 x 16,384 more references: about 450 MB in all
  for (int i = 0; i < kContinuations; ++i)
    bytes += h2_frame(0x9, i + 1 == kContinuations ? 0x4 : 0x0, 1, std::string(kFrame, '\xbe'));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // The server's frames until it resets stream 1 or ends the connection.
  std::string got;
  bool reset = false, ended = false;
  while (!reset && !ended) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    got.append(chunk, static_cast<size_t>(n));
    for (size_t at = 0; at + 9 <= got.size();) {
      const size_t len = (uint8_t(got[at]) << 16) | (uint8_t(got[at + 1]) << 8) | uint8_t(got[at + 2]);
      if (at + 9 + len > got.size()) break;
      const uint8_t type = got[at + 3];
      const uint32_t stream = (uint8_t(got[at + 5]) << 24 | uint8_t(got[at + 6]) << 16 | uint8_t(got[at + 7]) << 8 |
                               uint8_t(got[at + 8])) & 0x7fffffff;
      EXPECT_FALSE(type == 0x1 && stream == 1) << "the request was answered";
      if (type == 0x3 && stream == 1) reset = true;
      if (type == 0x7) ended = true;  // GOAWAY
      at += 9 + len;
    }
  }
  ::close(fd);
  EXPECT_TRUE(reset || ended);
  EXPECT_LT(resident_kib() - before, 50 * 1024) << "KiB kept of the head";
  Http2Client other(fixture.port());
  EXPECT_EQ(other.send(rpc(kPing)).status, 200u);
}

// An HPACK string, not Huffman-coded, shorter than 127 bytes.
std::string hpack_text(const std::string& s) { return static_cast<char>(s.size()) + s; }

// The server's frames in `bytes`, as (type, stream, error code of a RST_STREAM).
std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> h2_frames(const std::string& bytes) {
  std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> out;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    const size_t len = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (at + 9 + len > bytes.size()) break;
    const uint32_t stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
    const uint32_t code = len >= 4 ? byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12) : 0;
    out.emplace_back(static_cast<uint8_t>(bytes[at + 3]), stream, code);
    at += 9 + len;
  }
  return out;
}

// A client whose window for answers is 0 sends 2,000 whole requests in one write and reads
// nothing: the server takes as many streams as it announced, refuses the rest, holds those
// answers alone, and lets the client go once they have waited the request limit.
TEST(McpClientLimits, AnHttp2ClientThatReadsNoAnswerHoldsAFewStreamsAndIsLetGo) {
  McpServerFixture fixture({}, short_limits);
  const long before = resident_kib();
  const int fd = connect_loopback(fixture.port());
  ASSERT_GE(fd, 0);
  // SETTINGS_INITIAL_WINDOW_SIZE 0.
  std::string bytes = std::string(mcp::connection::kH2Preface) + h2_frame(0x4, 0, 0, std::string("\0\4\0\0\0\0", 6));
  const std::string call = kPing;
  constexpr int kStreams = 2000;
  for (int i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * i + 1;
    std::string block = "\x83\x86\x04" + hpack_text("/mcp") + "\x01" + hpack_text("127.0.0.1") +
                        std::string("\x0f\x0d", 2) + hpack_text(std::to_string(call.size()));
    // authorization into the dynamic table once, then named by its index.
    block += i == 0 ? "\x57" + hpack_text("Bearer " + std::string(kTestToken)) : std::string("\xbe");
    bytes += h2_frame(0x1, 0x4, id, block) + h2_frame(0x0, 0x1, id, call);
  }
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::this_thread::sleep_for(1500ms);
  Closed r = read_until_closed(fd, 5s);
  EXPECT_TRUE(r.closed) << "a client that read nothing was kept";
  size_t answered = 0, refused = 0;
  for (const auto& [type, stream, code] : h2_frames(r.bytes)) {
    if (type == 0x1) ++answered;
    if (type == 0x3 && code == 0x7) ++refused;
  }
  EXPECT_EQ(answered, mcp::connection::kH2Streams);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(resident_kib() - before, 50 * 1024) << "KiB held for the client";
  Http2Client other(fixture.port());
  EXPECT_EQ(other.send(rpc(kPing)).status, 200u);
}

// Kept-alive connections count under the session whose token they presented: a session that
// holds its share is refused a further one (503, connection closed), while another session and
// the installation's token still get in.
TEST(McpClientLimits, EachSessionTokenHoldsItsShareAndNoMore) {
  McpServerFixture fixture({}, [](mcp::ServerOptions& o) {
    o.caps = net::ConnectionCaps{.per_peer = 16, .per_client = 2, .total = 16};
  });
  const std::string a = fixture.app.session_tokens->issue("session-a");
  const std::string b = fixture.app.session_tokens->issue("session-b");
  auto kept = [&](const std::string& token) {
    auto client = std::make_unique<Http1Client>(fixture.port());
    McpRequest request = rpc(kPing);
    request.headers[0].second = "Bearer " + token;
    const unsigned status = client->send(request).status;
    return std::make_pair(std::move(client), status);
  };
  auto a1 = kept(a), a2 = kept(a);
  EXPECT_EQ(a1.second, 200u);
  EXPECT_EQ(a2.second, 200u);
  auto a3 = kept(a);
  EXPECT_EQ(a3.second, 503u);
  EXPECT_TRUE(a3.first->closed_by_server());
  EXPECT_EQ(kept(b).second, 200u);
  EXPECT_EQ(kept(kTestToken).second, 200u);
  // A place given back is free again.
  a1.first.reset();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    again = kept(a).second == 200u;
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vornelith::testing

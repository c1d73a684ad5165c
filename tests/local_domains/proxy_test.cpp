// The TLS reverse proxy between libcurl (or a raw TLS client) and real development servers on
// 127.0.0.1, plain and self-signed TLS.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nghttp2/nghttp2.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <future>
#include <optional>
#include <sstream>
#include <atomic>
#include <thread>

#include "dev_server.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/proxy_parts.hpp"
#include "proxy_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_bound.hpp"

namespace vornelith::local_domains {
namespace {

// KiB a proxy may hold for bodies declared large and sent little: what came of them and the
// connections' buffers. The sanitizers' quarantine keeps freed blocks resident besides.
constexpr long kDeclaredBound = testing::kSanitized ? static_cast<long>(testing::kMemoryGrowthBound >> 10) : 64 * 1024;

using testing::DevServer;
using testing::H2Client;
using testing::HeadClient;
using testing::TricklingSender;
using testing::FetchOptions;
using Proxy = testing::ProxyFixture;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The development servers the proxy meets: plain HTTP, self-signed TLS with HTTP/1.1 only, and
// self-signed TLS that selects h2 when it is offered.
struct DevKind {
  const char* name;
  bool tls;
  bool h2;
};
constexpr DevKind kPlainDev{"plain dev server", false, false};
constexpr DevKind kTlsDev{"TLS dev server", true, false};
constexpr DevKind kH2Dev{"TLS dev server selecting h2", true, true};

std::string trace(bool http2, const DevKind& dev) { return std::string(http2 ? "h2, " : "HTTP/1.1, ") + dev.name; }

TEST_F(Proxy, ForwardsToPlainAndSelfSignedDevServersWithForwardingHeaders) {
  for (bool http2 : {false, true}) {
    for (const DevKind& kind : {kPlainDev, kTlsDev, kH2Dev}) {
      SCOPED_TRACE(trace(http2, kind));
      const bool tls = kind.tls;
      DevServer dev(kind.tls, 0, kind.h2);
      proxy->add_route("App.Shop", "127.0.0.1", dev.port());
      // curl sends no Connection header over h2 (it may not); over HTTP/1.1 it must not pass.
      std::vector<std::string> headers{"X-Forwarded-For: 10.0.0.9", "Cookie: a=1"};
      if (!http2) headers.push_back("Connection: keep-alive");
      auto got = get("app.shop.vorn", "/echo?q=1",
                     {.method = "POST", .body = "payload", .headers = headers, .http2 = http2});
      // The dev server answers with Connection and Keep-Alive headers: passed on over h2 they
      // would make the browser refuse the response.
      ASSERT_EQ(got.error, "");
      EXPECT_EQ(got.version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
      EXPECT_EQ(got.status, 200);
      // Over HTTP/2 the names arrive in lower case: compared so for every server.
      const std::string seen = lower(got.body);
      EXPECT_TRUE(seen.starts_with("post /echo?q=1\n")) << seen;
      const std::string authority = "127.0.0.1:" + std::to_string(dev.port());
      if (kind.h2) {
        EXPECT_TRUE(has_line(seen, ":authority: " + authority)) << seen;
        EXPECT_EQ(seen.find("\nhost:"), std::string::npos) << seen;
      } else {
        EXPECT_TRUE(has_line(seen, "host: " + authority)) << seen;
      }
      EXPECT_TRUE(has_line(seen, "x-forwarded-proto: https")) << seen;
      EXPECT_TRUE(has_line(seen, "x-forwarded-host: app.shop.vorn")) << seen;
      EXPECT_TRUE(has_line(seen, "x-real-ip: 127.0.0.1")) << seen;
      EXPECT_TRUE(has_line(seen, "cookie: a=1")) << seen;
      // The client's own value stays, before the proxy's.
      EXPECT_NE(seen.find("x-forwarded-for: 10.0.0.9\nx-forwarded-for: 127.0.0.1\n"), std::string::npos) << seen;
      EXPECT_FALSE(has_line(seen, "connection: keep-alive")) << seen;
      EXPECT_TRUE(seen.ends_with("\n\npayload")) << seen;
      // The dev server's framing headers stay on its side.
      EXPECT_EQ(lower(got.headers).find("keep-alive"), std::string::npos) << got.headers;
      EXPECT_EQ(proxy->route("app.shop")->scheme->load(), tls ? 2 : 1);
      // A body far beyond the peer's first window arrives whole.
      auto big = get("app.shop.vorn", "/bytes/3000000", {.http2 = http2});
      ASSERT_EQ(big.error, "");
      EXPECT_EQ(big.body, std::string(3000000, 'x'));
    }
  }
}

TEST_F(Proxy, H2CookieCrumbsReachTheDevServerAsOneHeader) {
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  auto got = get("app.shop.vorn", "/echo", {.headers = {"Cookie: a=1", "Cookie: b=2"}, .http2 = true});
  ASSERT_EQ(got.error, "");
  EXPECT_TRUE(has_line(got.body, "Cookie: a=1; b=2")) << got.body;
}

TEST_F(Proxy, UpstreamConnectionsAreReused) {
  for (bool http2 : {false, true}) {
    for (const DevKind& kind : {kPlainDev, kH2Dev}) {
      SCOPED_TRACE(trace(http2, kind));
      DevServer dev(kind.tls, 0, kind.h2);
      proxy->add_route("app.shop", "127.0.0.1", dev.port());
      CURL* curl = curl_easy_init();
      // Over h2 each answer's end closes its stream while its task still has the upstream
      // connection to give back; many in a row on one connection must all be answered.
      const int requests = http2 ? 300 : 5;
      for (int i = 0; i < requests; ++i) {
        auto got = testing::fetch("app.shop.vorn", proxy->port(), "/bytes/20480", ca_file, {.http2 = http2}, curl);
        ASSERT_EQ(got.error, "") << "request " << i;
        ASSERT_EQ(got.body.size(), 20480u) << "request " << i;
      }
      curl_easy_cleanup(curl);
      // The probe's connection, then one kept open for every request (over h2 the next request may
      // come before the last task has given its connection back; an HTTP/2 upstream connection is
      // never given back, it serves every request at once).
      if (http2 && !kind.h2) {
        EXPECT_LE(dev.connections(), 5);
      } else {
        EXPECT_EQ(dev.connections(), 2);
      }
    }
  }
}

TEST_F(Proxy, ConcurrentRequestsShareOneH2UpstreamConnection) {
  DevServer dev(true, 0, DevServer::kSelectsH2);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  ASSERT_EQ(get("app.shop.vorn", "/warm").status, 200);
  // Every browser connection its own, each answer held open until all have begun: the streams
  // are in flight at once.
  constexpr int kRequests = 8;
  std::atomic<int> started{0};
  std::vector<std::future<testing::Fetched>> done;
  for (int i = 0; i < kRequests; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      std::atomic<bool> seen{false};
      return get("app.shop.vorn", "/stream", {.http2 = i % 2 == 1, .on_data = [&](const std::string& piece) {
                   if (piece.find("data: first") != std::string::npos && !seen.exchange(true)) ++started;
                 }});
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started < kRequests && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(started, kRequests);
  dev.release();
  for (auto& f : done) {
    auto got = f.get();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "data: first\n\ndata: last\n\n");
  }
  // The probe's, then one.
  EXPECT_EQ(dev.connections(), 2);
}

TEST_F(Proxy, AnH2StreamResetBeforeItsAnswerIsABadGateway) {
  DevServer dev(true, 0, DevServer::kSelectsH2);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  testing::LogCapture logs;
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "HTTP/1.1");
    auto got = get("app.shop.vorn", "/reset", {.http2 = http2});
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, "Bad Gateway: stream reset by the server: INTERNAL_ERROR");
    // The connection itself is fine, and so is the scheme the re-detection found again.
    EXPECT_EQ(get("app.shop.vorn", "/after", {.http2 = http2}).body, "ok /after");
    EXPECT_EQ(proxy->route("app.shop")->scheme->load(), 2);
  }
}

TEST_F(Proxy, AnEventStreamsFirstEventArrivesBeforeItsEnd) {
  for (bool http2 : {false, true}) {
    for (const DevKind& kind : {kPlainDev, kH2Dev}) {
      SCOPED_TRACE(trace(http2, kind));
      DevServer dev(kind.tls, 0, kind.h2);
      proxy->add_route("app.shop", "127.0.0.1", dev.port());
      std::promise<void> first;
      auto first_seen = first.get_future();
      std::atomic<bool> signalled{false};
      auto done = std::async(std::launch::async, [&] {
        return get("app.shop.vorn", "/stream",
                   {.http2 = http2, .on_data = [&](const std::string& piece) {
                      if (piece.find("data: first") != std::string::npos && !signalled.exchange(true))
                        first.set_value();
                    }});
      });
      const bool early = first_seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      dev.release();
      auto got = done.get();
      EXPECT_TRUE(early);
      EXPECT_EQ(got.body, "data: first\n\ndata: last\n\n");
      EXPECT_EQ(got.version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    }
  }
}

TEST_F(Proxy, AStaleHttpsSchemeCostsOneInternalRetry) {
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  proxy->route("app.shop")->scheme->store(2);
  ::testing::internal::CaptureStderr();
  testing::LogCapture logs;
  auto got = get("app.shop.vorn", "/x");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok /x");
  EXPECT_EQ(proxy->route("app.shop")->scheme->load(), 1);
}

TEST_F(Proxy, NoRouteAndUnreachableServers) {
  proxy->add_route("down.shop", "127.0.0.1", testing::unused_loopback_port());
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "HTTP/1.1");
    auto missing = get("nope.shop.vorn", "/", {.http2 = http2});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "No route configured for: nope.shop.vorn");
    auto down = get("down.shop.vorn", "/", {.http2 = http2});
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, "Bad Gateway: Connection refused");
  }
}

TEST_F(Proxy, RequestsItDoesNotForward) {
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  auto star = get("app.shop.vorn", "/", {.method = "OPTIONS", .request_target = "*"});
  EXPECT_EQ(star.status, 400);
  testing::RawTls raw(proxy->port(), "app.shop.vorn", ca->ca_cert_pem());
  raw.write("POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: 70000000\r\n\r\n");
  EXPECT_TRUE(raw.read_until("\r\n").starts_with("HTTP/1.1 413")) ;
  EXPECT_EQ(dev.connections(), 0);  // not even a probe
}

TEST_F(Proxy, AnHttp1RequestHeadMustArriveWithinTheLimit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit(400);
  auto plain = std::make_shared<ReverseProxy>(ProxyPorts{0, 0});
  plain->set_request_head_limit(kLimit);
  plain->start(runtime->io());
  proxy->set_request_head_limit(kLimit);
  const std::string head = "GET / HTTP/1.1\r\nHost: app.shop.vorn\r\n\r\n";
  const std::string answered = "No route configured for: app.shop.vorn";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const uint16_t port = tls ? proxy->port() : plain->port();
    const std::string ca_pem = tls ? ca->ca_cert_pem() : "";
    {
      // A head sent in two pieces inside the limit is answered.
      HeadClient client(port, "app.shop.vorn", ca_pem);
      client.write(head.substr(0, 20));
      std::this_thread::sleep_for(kLimit / 2);
      client.write(head.substr(20));
      auto first = client.read_for(kLimit * 10, answered);
      EXPECT_TRUE(first.bytes.starts_with("HTTP/1.1 404")) << first.bytes;
      ASSERT_FALSE(first.closed);
      // The limit counts per head, not per connection: past the limit since the connection was
      // made, a second head is answered too.
      std::this_thread::sleep_for(kLimit * 7 / 10);
      client.write(head);
      auto second = client.read_for(kLimit * 10, answered);
      EXPECT_TRUE(second.bytes.starts_with("HTTP/1.1 404")) << second.bytes;
      ASSERT_FALSE(second.closed);
      // Half a head that is never finished costs the connection, without an answer.
      client.write(head.substr(0, 25));
      const auto start = std::chrono::steady_clock::now();
      auto cut = client.read_for(kLimit * 10);
      EXPECT_TRUE(cut.closed);
      EXPECT_EQ(cut.bytes, "");
      EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit / 2);
    }
    {
      // A connection that never sends a head is closed as well.
      HeadClient client(port, "app.shop.vorn", ca_pem);
      auto idle = client.read_for(kLimit * 10);
      EXPECT_TRUE(idle.closed);
    }
  }
}

// Connections that never send a head fill the proxy's places; a browser's request still gets
// its answer, and the oldest of them is the one closed for it.
TEST_F(Proxy, ARequestBesideConnectionsThatNeverSendAHeadIsAnswered) {
  auto plain = std::make_shared<ReverseProxy>(ProxyPorts{0, 0});
  plain->set_connection_caps(net::ConnectionCaps{.per_peer = 3, .per_client = 8, .total = 3});
  plain->start(runtime->io());
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), plain->port()});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HeadClient client(plain->port(), "app.shop.vorn", "");
  client.write("GET / HTTP/1.1\r\nHost: app.shop.vorn\r\n\r\n");
  EXPECT_TRUE(client.read_for(std::chrono::seconds(5), "No route configured").bytes.starts_with("HTTP/1.1 404"));
  pollfd p{silent.front().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the oldest silent connection is still open";
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(silent.front().read_some(boost::asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec);
}

// Whether the server listening on loopback `port` has accepted every connection made to it and
// read all they sent, from the kernel's table: its listening socket's queue of connections to
// accept and each of its accepted sockets' received bytes are empty.
bool server_took_everything(uint16_t port) {
  const std::string suffix = fmt::format(":{:04X}", port);
  bool found = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues;
      fields >> slot >> local_address >> remote_address >> state >> queues;
      if (!local_address.ends_with(suffix)) continue;
      found = true;
      // "tx_queue:rx_queue"; for a listening socket rx_queue is the connections not yet accepted.
      if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    }
  }
  return found;
}

using vornelith::testing::resident_kib;

// Bodies declared large and sent little: the route is looked up from the head (no body read for a
// name without one), what a body declares is held only while its bytes keep coming (then only
// what came of it), so a browser's own body is still taken, and the stalled ones are let go at
// the limit. Then bodies that do come, two of 60 MiB and more: the budget
// holds two, and the next waits a short while before its 503.
TEST_F(Proxy, StalledBodiesHoldOnlyWhatCameAndAreLetGoAtTheLimit) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  auto plain = std::make_shared<ReverseProxy>(ProxyPorts{0, 0});
  plain->set_request_head_limit(3000ms);
  plain->set_connection_caps(net::ConnectionCaps{.per_peer = 64, .per_client = 64, .total = 64});
  plain->start(runtime->io());
  plain->add_route("app.shop", "127.0.0.1", dev.port());
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  constexpr size_t kLength = 62914560;
  const std::string head = "POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
  {
    HeadClient unrouted(plain->port(), "", "");
    unrouted.write("POST /echo HTTP/1.1\r\nHost: nope.shop.vorn\r\nContent-Length: 62914560\r\n\r\n");
    auto r = unrouted.read_for(5s, "No route configured");
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 404")) << r.bytes;
  }
  {
    // Two declare the largest body each, the whole budget, and send one byte: a browser's body
    // that comes just after waits only until they have paused long enough.
    const std::string largest = "POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: " +
                                std::to_string(proxy_detail::kBodyLimit) + "\r\n\r\nb";
    HeadClient first(plain->port(), "", ""), second(plain->port(), "", "");
    first.write(largest);
    second.write(largest);
    std::this_thread::sleep_for(50ms);
    HeadClient browser(plain->port(), "", "");
    const std::string body(1 << 20, 'p');
    browser.write("POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
    EXPECT_TRUE(browser.read_for(5s, "\r\n\r\n").bytes.starts_with("HTTP/1.1 200")) << "the browser's body";
  }
  std::vector<std::unique_ptr<HeadClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<HeadClient>(plain->port(), "", ""));
    stalled.back()->write(head + std::string(256 << 10, 'b'));
  }
  for (auto& c : stalled) EXPECT_EQ(c->read_for(20ms).bytes, "") << "a declared body was refused";
  EXPECT_LT(resident_kib() - before, kDeclaredBound) << "KiB held for the stalled bodies";
  HeadClient browser(plain->port(), "", "");
  browser.write("POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(browser.read_for(2s, "hello").bytes.starts_with("HTTP/1.1 200")) << "the browser's body";
  for (auto& c : stalled) EXPECT_TRUE(c->read_for(10s).closed) << "a stalled body kept past the limit";
  stalled.clear();
  // Whole bodies sent as fast as they go: the budget takes two at once.
  std::vector<std::unique_ptr<HeadClient>> whole;
  std::vector<std::thread> senders;
  std::atomic<size_t> refused{0};
  for (int i = 0; i < 3; ++i) whole.push_back(std::make_unique<HeadClient>(plain->port(), "", ""));
  const std::string part(1 << 20, 'b');
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      auto& c = *whole[i];
      try {
        c.write(head);
        // Up to the last MiB: the bodies stay held, none complete.
        for (size_t sent = 0; sent + part.size() < kLength; sent += part.size()) c.write(part);
      } catch (const std::exception&) {
      }
      if (c.read_for(5s, "\r\n\r\n").bytes.starts_with("HTTP/1.1 503")) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  // Sanitized, the proxy may read a held body slower than its pause limit and let it go before the
  // third asks (none refused then); never more than the one past the budget.
  if (testing::kSanitized)
    EXPECT_LE(refused.load(), 1u) << "bodies refused of three 60 MiB bodies at once";
  else
    EXPECT_EQ(refused.load(), 1u) << "bodies refused of three 60 MiB bodies at once";
}

// The same over HTTP/2, each on a connection of its own: a stream is refused from its head (no
// route) before any of its body is kept; forty declaring 60 MiB and sending little hold nothing
// of the budget, so a browser's body is still taken; of three 60 MiB bodies sent but for their
// last MiB the budget holds two and the third is refused (503) after a short wait; the ones held
// are let go at the limit, and a body as large is taken afterwards.
TEST_F(Proxy, StalledHttp2BodiesHoldOnlyWhatCameAndAreLetGoAtTheLimit) {
  using namespace std::chrono_literals;
  constexpr size_t kLength = 60u << 20;
  DevServer dev(false);
  auto tls = ReverseProxy::with_dynamic_tls(ca->ca_cert_pem(), ca->ca_key_pem(), {0, 0});
  // Under the sanitizers sending 60 MiB over TLS takes longer than the usual limit.
  tls->set_request_head_limit(testing::kSanitized ? 90000ms : 10000ms);
  tls->set_connection_caps(net::ConnectionCaps{.per_peer = 64, .per_client = 64, .total = 64});
  tls->start(runtime->io());
  tls->add_route("app.shop", "127.0.0.1", dev.port());
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  {
    // Only the head: answered without waiting for the body, whose stream then ends.
    H2Client unrouted(tls->port(), "nope.shop.vorn", ca->ca_cert_pem());
    const int32_t id = unrouted.request("POST", "nope.shop.vorn", "/echo", kLength, 0);
    unrouted.pump(5s, [&] { return unrouted.answers[id].closed; });
    EXPECT_EQ(unrouted.answers[id].status, 404u);
    EXPECT_TRUE(unrouted.answers[id].closed) << "the unrouted stream was left open for its body";
  }
  struct Stalled {
    std::unique_ptr<H2Client> client;
    int32_t id;
  };
  auto stall = [&](size_t sent, bool refusal_awaited) {
    auto client = std::make_unique<H2Client>(tls->port(), "app.shop.vorn", ca->ca_cert_pem());
    const int32_t id = client->request("POST", "app.shop.vorn", "/echo", kLength, sent);
    auto& a = client->answers[id];
    // Under the sanitizers a 60 MiB body over TLS takes far longer to send.
    client->pump(testing::kSanitized ? 180s : 20s, [&] { return a.status != 0 || a.closed || a.sent == a.to_send; });
    // A refusal waits its short while: the next frames tell.
    if (refusal_awaited) client->pump(1500ms, [&] { return a.status != 0 || a.closed; });
    return Stalled{std::move(client), id};
  };
  std::vector<Stalled> declared;
  for (int i = 0; i < 40; ++i) {
    declared.push_back(stall(64 << 10, false));
    EXPECT_EQ(declared.back().client->answers[declared.back().id].status, 0u) << "a declared body was refused";
  }
  EXPECT_LT(resident_kib() - before, kDeclaredBound) << "KiB held for the declared bodies";
  {
    H2Client browser(tls->port(), "app.shop.vorn", ca->ca_cert_pem());
    const int32_t id = browser.request("POST", "app.shop.vorn", "/echo", 5, 5);
    browser.pump(5s, [&] { return browser.answers[id].closed; });
    EXPECT_EQ(browser.answers[id].status, 200u) << "the browser's body";
  }
  declared.clear();
  // What the forty connections left in this process's heap is not the stalled bodies' to count,
  // nor what the allocator keeps of the blocks each body outgrew as it came: what is measured is
  // what is still held. Left to itself the allocator raises its threshold for mapping a block of
  // its own to 32 MiB once one is freed, and keeps what falls below it in the proxy thread's
  // arena, whose top no trim gives back (60 MiB and more beside the two bodies' 118).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const auto held_kib = [] {
    ::malloc_trim(0);
    return resident_kib();
  };
  const long before_stalled = held_kib();
  std::vector<Stalled> stalled;
  size_t refused = 0;
  for (int i = 0; i < 3; ++i) {
    Stalled s = stall(kLength - (1u << 20), true);
    auto& a = s.client->answers[s.id];
    if (a.status == 503) {
      ++refused;
      continue;
    }
    ASSERT_EQ(a.status, 0u) << "stalled stream " << i;
    ASSERT_EQ(a.sent, a.to_send) << "stalled stream " << i << " sent " << a.sent;
    stalled.push_back(std::move(s));
  }
  EXPECT_EQ(refused, 1u) << "bodies refused of three";
  EXPECT_LT(held_kib() - before_stalled, static_cast<long>(testing::kMemoryGrowthBound >> 10))
      << "KiB held for the stalled bodies";
  const auto asked = std::chrono::steady_clock::now();
  auto hello = testing::fetch("app.shop.vorn", tls->port(), "/hello", ca_file, {.http2 = true});
  EXPECT_EQ(hello.body, "ok /hello") << hello.error;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the browser's request waited";
  for (auto& s : stalled) {
    auto& a = s.client->answers[s.id];
    s.client->pump(testing::kSanitized ? 120s : 15s, [&] { return a.closed; });
    EXPECT_TRUE(a.closed || s.client->ended) << "a stalled body kept past the limit";
    EXPECT_EQ(a.status, 0u) << "a cut body was forwarded";
  }
  stalled.clear();
  // The budget is whole again: a body as large as the stalled ones is taken.
  H2Client again(tls->port(), "app.shop.vorn", ca->ca_cert_pem());
  const int32_t id = again.request("POST", "app.shop.vorn", "/echo", kLength, kLength);
  again.pump(testing::kSanitized ? 180s : 20s, [&] { return again.answers[id].closed; });
  EXPECT_EQ(again.answers[id].status, 200u);
}

// Refusals from the head over HTTP/2, each with a body that is never sent: answered at once, and
// the stream ended so the browser stops sending.
TEST_F(Proxy, Http2RequestsAreRefusedFromTheirHead) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  struct Case {
    const char* name;
    std::string method, authority, path;
    size_t length;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"no route", "POST", "nope.shop.vorn", "/echo", 1000, 404},
      {"too large", "POST", "app.shop.vorn", "/echo", (64u << 20) + 1, 413},
      {"OPTIONS *", "OPTIONS", "app.shop.vorn", "*", 1000, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(proxy->port(), "app.shop.vorn", ca->ca_cert_pem());
    const int32_t id = client.request(c.method, c.authority, c.path, c.length, 0);
    client.pump(5s, [&] { return client.answers[id].closed; });
    EXPECT_EQ(client.answers[id].status, c.status);
    EXPECT_TRUE(client.answers[id].closed);
    // The connection serves on.
    const int32_t next = client.request("GET", "app.shop.vorn", "/hello", std::nullopt, 0);
    client.pump(5s, [&] { return client.answers[next].closed; });
    EXPECT_EQ(client.answers[next].status, 200u);
  }
}

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>(payload.size() >> shift);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

// A browser's request head whose frames are small but whose HPACK names one 4 KB entry of the
// dynamic table again and again (a few hundred megabytes once decoded): the stream is reset once
// the head passes its bound, none of it is kept, and the next request is answered.
TEST_F(Proxy, AnHttp2HeadThatDecodesIntoHundredsOfMegabytesIsCutAtItsBound) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  H2Client raw(proxy->port(), "app.shop.vorn", ca->ca_cert_pem(), false);
  std::string block = "\x82\x87\x84\x41\x0d" "app.shop.vorn";  // GET https / app.shop.vorn
  // "x-big: <4,000 bytes>" with incremental indexing: dynamic entry 62.
  block += std::string("\x40\x05x-big\x7f\xa1\x1e", 10) + std::string(4000, 'b');
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "");
  constexpr size_t kFrame = 16384;
  bytes += h2_frame(0x1, 0x1, 1, block + std::string(kFrame - block.size(), '\xbe'));  // HEADERS, END_STREAM
  constexpr int kContinuations = 6;  // 6 x 16,384 more references: about 450 MB in all
  for (int i = 0; i < kContinuations; ++i)
    bytes += h2_frame(0x9, i + 1 == kContinuations ? 0x4 : 0x0, 1, std::string(kFrame, '\xbe'));
  raw.write_raw(bytes);
  auto frames = raw.read_frames(10s, [](uint8_t type, uint32_t stream) {
    return (type == 0x3 && stream == 1) || type == 0x7;  // RST_STREAM of the request, or GOAWAY
  });
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().first == 0x3 || frames.back().first == 0x7) << "neither reset nor ended";
  for (auto [type, stream] : frames) EXPECT_FALSE(type == 0x1 && stream == 1) << "the request was answered";
  EXPECT_LT(resident_kib() - before, testing::kSanitized ? static_cast<long>(testing::kMemoryGrowthBound >> 10) : 50 * 1024)
      << "KiB kept of the head";
  H2Client next(proxy->port(), "app.shop.vorn", ca->ca_cert_pem());
  const int32_t id = next.request("GET", "app.shop.vorn", "/hello", std::nullopt, 0);
  next.pump(5s, [&] { return next.answers[id].closed; });
  EXPECT_EQ(next.answers[id].status, 200u);
}

// An HTTP/2 connection whose only request stalls is no browser's yet: made room of, oldest
// first, for a request that comes whole.
TEST_F(Proxy, AStalledHttp2BodyDoesNotHoldItsPlace) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  auto tls = ReverseProxy::with_dynamic_tls(ca->ca_cert_pem(), ca->ca_key_pem(), {0, 0});
  tls->set_connection_caps(net::ConnectionCaps{.per_peer = 3, .per_client = 8, .total = 3});
  tls->start(runtime->io());
  tls->add_route("app.shop", "127.0.0.1", dev.port());
  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<H2Client>(tls->port(), "app.shop.vorn", ca->ca_cert_pem()));
    const int32_t id = stalled.back()->request("POST", "app.shop.vorn", "/echo", 1000, 4);
    auto& a = stalled.back()->answers[id];
    stalled.back()->pump(2s, [&] { return a.sent == a.to_send; });
    stalled.back()->pump(50ms);
  }
  auto hello = testing::fetch("app.shop.vorn", tls->port(), "/hello", ca_file, {.http2 = true});
  EXPECT_EQ(hello.body, "ok /hello") << hello.error;
  stalled.front()->pump(2s);
  EXPECT_TRUE(stalled.front()->ended) << "the oldest stalled body kept its place";
}

// Bodies as the proxy weighs them, on a clock the test drives: what the budget holds is the
// verdict. Senders trickling 64 KiB every 450 ms of bodies declared at the largest size hold what
// they sent and little more, so another body is taken beside them; bodies at full pace hold their
// declared length from their first bytes, so two take the budget and a third is not let in to
// split it; a body that pauses holds what came, and a byte now and then does not bring its
// declared length back; a body of no declared length holds what came.
TEST(BodyHold, HoldsWhatCameAndWhatItsRateSaysIsComing) {
  using namespace std::chrono_literals;
  using proxy_detail::BodyHold;
  using proxy_detail::kBodyLimit;
  using Clock = BodyHold::Clock;
  constexpr auto kTick = 10ms;
  // `piece` bytes every `every` until `last` have come, of a body declared `declared` long.
  struct Pace {
    size_t piece;
    Clock::duration every;
    size_t declared = kBodyLimit;
    size_t last = kBodyLimit;
  };
  struct Sender {
    Pace pace;
    BodyHold hold;
    size_t arrived = 0;
    bool fits = true;  // its last bytes fitted
  };
  auto budget = std::make_shared<proxy_detail::BodyBudget>(proxy_detail::kBodyBudget);
  const Clock::time_point t0 = Clock::now();
  auto open = [&](size_t declared, Clock::time_point at) {
    return BodyHold(budget->open(std::make_shared<proxy_detail::BodyBudget::Share>()), declared, at);
  };
  auto senders_of = [&](const std::vector<Pace>& paces) {
    std::vector<Sender> out;
    out.reserve(paces.size());
    for (const auto& p : paces) out.push_back(Sender{p, open(p.declared, t0)});
    return out;
  };
  // The senders' bytes as they come, every hold weighed again between as the proxy does; `check`
  // looks at them after every tick.
  auto drive = [&](std::vector<Sender>& senders, Clock::duration length,
                   const std::function<void(Clock::duration)>& check) {
    for (Clock::duration at{}; at <= length; at += kTick) {
      for (auto& s : senders) {
        if (at % s.pace.every == Clock::duration::zero() && s.arrived < s.pace.last) {
          s.arrived = std::min(s.pace.last, s.arrived + s.pace.piece);
          s.fits = s.hold.took(s.arrived, t0 + at);
        } else if (at % proxy_detail::kBodyReweigh == Clock::duration::zero()) {
          s.hold.reweigh(t0 + at);
        }
      }
      check(at);
    }
  };
  {
    SCOPED_TRACE("two trickling senders");
    auto senders = senders_of({{64 << 10, 450ms}, {64 << 10, 450ms}});
    size_t most_ahead = 0, others_refused = 0;
    drive(senders, 30s, [&](Clock::duration at) {
      if (at < 1s) return;
      for (auto& s : senders) most_ahead = std::max(most_ahead, s.hold.held() - s.arrived);
      BodyHold other = open(1024, t0 + at);
      if (!other.took(1024, t0 + at)) ++others_refused;
    });
    EXPECT_LE(most_ahead, size_t{512} << 10) << "bytes held beyond what came";
    EXPECT_EQ(others_refused, 0u) << "another body refused, of " << (29s / kTick);
  }
  {
    SCOPED_TRACE("three bodies at full pace");
    auto senders = senders_of({{1 << 20, kTick}, {1 << 20, kTick}, {1 << 20, kTick}});
    drive(senders, 300ms, [&](Clock::duration) {
      EXPECT_EQ(senders[0].hold.held(), kBodyLimit);
      EXPECT_EQ(senders[1].hold.held(), kBodyLimit);
      EXPECT_FALSE(senders[2].fits) << "the third body split the budget";
    });
  }
  {
    SCOPED_TRACE("a body that pauses");
    auto senders = senders_of({{1 << 20, kTick, kBodyLimit, 8 << 20}});
    Sender& s = senders[0];
    drive(senders, 2s, [&](Clock::duration at) {
      if (at < 80ms) EXPECT_EQ(s.hold.held(), kBodyLimit) << "at " << at.count();
      if (at >= 80ms + proxy_detail::kBodyRateSpan + proxy_detail::kBodyReweigh)
        EXPECT_EQ(s.hold.held(), s.arrived) << "at " << at.count();
    });
    for (int i = 1; i <= 10; ++i) {
      s.arrived += 1;
      EXPECT_TRUE(s.hold.took(s.arrived, t0 + 2s + i * 1s));
      EXPECT_LE(s.hold.held(), s.arrived + 1024) << "a byte now and then, " << i;
    }
  }
  {
    SCOPED_TRACE("a body of no declared length");
    auto senders = senders_of({{1 << 20, kTick, 0, 16 << 20}});
    drive(senders, 200ms, [&](Clock::duration) { EXPECT_EQ(senders[0].hold.held(), senders[0].arrived); });
  }
}

// Two senders trickling bodies declared at the largest size, 64 KiB every 450 ms, over HTTP/1.1
// and then over HTTP/2: another client's small bodies meanwhile are taken, over either protocol,
// and the tricklers are still waited for.
TEST_F(Proxy, TricklingBodiesLeaveAnotherClientsSmallBodiesTaken) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "trickling over HTTP/2" : "trickling over HTTP/1.1");
    std::vector<std::unique_ptr<TricklingSender>> tricklers;
    for (int i = 0; i < 2; ++i)
      tricklers.push_back(std::make_unique<TricklingSender>(proxy->port(), "app.shop.vorn", ca->ca_cert_pem(), http2));
    // Past their first moments, when a body has not yet shown its rate.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 6; ++i) {
      const auto got = get("app.shop.vorn", "/echo", {.method = "POST", .body = std::string(1024, 's'), .http2 = i % 2 == 1});
      EXPECT_EQ(got.status, 200) << got.error << " " << got.body.substr(0, 200);
    }
    for (auto& t : tricklers) {
      EXPECT_EQ(t->cut(), "");
      EXPECT_GE(t->sent(), 3 * TricklingSender::kPiece);
    }
  }
}

// A connection whose body stalls is no browser's yet: a flood of them is made room of, oldest
// first, for a request that comes whole.
TEST_F(Proxy, AStalledBodyDoesNotHoldItsPlace) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  auto plain = std::make_shared<ReverseProxy>(ProxyPorts{0, 0});
  plain->set_connection_caps(net::ConnectionCaps{.per_peer = 3, .per_client = 8, .total = 3});
  plain->start(runtime->io());
  plain->add_route("app.shop", "127.0.0.1", dev.port());
  std::vector<std::unique_ptr<HeadClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<HeadClient>(plain->port(), "", ""));
    stalled.back()->write("POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: 1000\r\n\r\nsome");
    // Taken in and read before the next comes: the order the proxy sees is the order here.
    bool taken = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !taken && std::chrono::steady_clock::now() < until;)
      if (!(taken = server_took_everything(plain->port()))) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(taken) << "the proxy did not read connection " << i << " within 5 s";
  }
  HeadClient browser(plain->port(), "", "");
  browser.write("GET /hello HTTP/1.1\r\nHost: app.shop.vorn\r\n\r\n");
  EXPECT_TRUE(browser.read_for(5s, "ok /hello").bytes.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(stalled.front()->read_for(2s).closed) << "the oldest stalled body kept its place";
}

TEST_F(Proxy, ATlsHandshakeMustCompleteWithinTheLimit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit(400);
  proxy->set_request_head_limit(kLimit);
  // The first bytes of a ClientHello record, then nothing; and a connection that sends nothing.
  for (const std::string& sent : {std::string("\x16\x03\x01\x02\x00\x01", 6), std::string()}) {
    SCOPED_TRACE(sent.empty() ? "silent" : "half a hello");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), proxy->port()});
    if (!sent.empty()) boost::asio::write(socket, boost::asio::buffer(sent));
    const auto start = std::chrono::steady_clock::now();
    pollfd p{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>((kLimit * 10).count())), 1) << "still open after ten limits";
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(socket.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
    EXPECT_TRUE(ec) << "the proxy answered a handshake that never completed";
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit / 2);
  }
  // A handshake that completes is served as before.
  HeadClient client(proxy->port(), "app.shop.vorn", ca->ca_cert_pem());
  client.write("GET / HTTP/1.1\r\nHost: app.shop.vorn\r\n\r\n");
  EXPECT_TRUE(client.read_for(kLimit * 10, "No route configured").bytes.starts_with("HTTP/1.1 404"));
}

TEST_F(Proxy, WebSocketEcho) {
  // A TLS dev server that would select h2 is asked for http/1.1 only: an upgrade cannot switch
  // protocols over HTTP/2.
  for (const DevKind& kind : {kPlainDev, kH2Dev}) {
    SCOPED_TRACE(kind.name);
    DevServer dev(kind.tls, 0, kind.h2);
    proxy->add_route("app.shop", "127.0.0.1", dev.port());
    testing::RawTls raw(proxy->port(), "app.shop.vorn", ca->ca_cert_pem());
    raw.write(
        "GET /ws HTTP/1.1\r\nHost: app.shop.vorn\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head = raw.read_until("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
    raw.write("hello through the tunnel");
    std::string echoed = head.substr(head.find("\r\n\r\n") + 4);
    while (echoed.size() < 24) echoed += raw.read_some();
    EXPECT_EQ(echoed, "hello through the tunnel");
  }
}

TEST_F(Proxy, CertificatesOnlyForProjectNamesAndSharedPerProject) {
  DevServer dev(false);
  proxy->add_route("app.shop", "127.0.0.1", dev.port());
  proxy->add_route("api.shop", "127.0.0.1", dev.port());
  testing::LogCapture logs;
  EXPECT_EQ(get("app.shop.vorn", "/").status, 200);
  EXPECT_EQ(get("api.shop.vorn", "/").status, 200);
  EXPECT_EQ(proxy->cached_certificates(), 1u);
  int generated = 0;
  for (const auto& line : logs.lines()) generated += line.find("Generated TLS certificate for *.shop.vorn") != std::string::npos;
  EXPECT_EQ(generated, 1);
  for (const std::string name : {"", "shop.vorn", "localhost", "app.shop.test", "a.b_c.vorn"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(testing::RawTls(proxy->port(), name, ca->ca_cert_pem()), std::exception);
  }
  // The first label is the session's own and may hold what a host name may not.
  EXPECT_NO_THROW(testing::RawTls(proxy->port(), "my_label.shop.vorn", ca->ca_cert_pem()));
}

TEST(ProxyRouteKey, HostsToKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.vorn", "app"}, {"App.vorn", "app"}, {"app.VORN", "app.vorn"}, {"app.vorn.", "app.vorn."},
      {"app", "app"},      {"api.app.vorn", "api.app"}, {"", ""},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(proxy_route_key(host), key) << host;
  EXPECT_TRUE(connection_asks_upgrade({"keep-alive, Upgrade"}));
  EXPECT_FALSE(connection_asks_upgrade({"keep-alive"}));
  EXPECT_FALSE(connection_asks_upgrade({"up\x01grade"}));
}

TEST(ProxyRoutes, KeysReplacementAndFreshSchemeCells) {
  ReverseProxy proxy;
  proxy.add_route("Shop.API", "127.0.0.1", 5173);
  ASSERT_TRUE(proxy.route("shop.api"));
  proxy.route("shop.api")->scheme->store(2);
  proxy.add_route("shop.api", "127.0.0.1", 5174);
  EXPECT_EQ(proxy.route("shop.api")->port, 5174);
  EXPECT_EQ(proxy.route("shop.api")->scheme->load(), 0);
  proxy.remove_route("SHOP.api");
  EXPECT_FALSE(proxy.route("shop.api"));
}

}  // namespace
}  // namespace vornelith::local_domains

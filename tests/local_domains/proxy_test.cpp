// The TLS reverse proxy between libcurl (or a raw TLS client) and real development servers on
// 127.0.0.1, plain and self-signed TLS.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "dev_server.hpp"
#include "local_domains/local_domain.hpp"
#include "local_domains/proxy_parts.hpp"
#include "proxy_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::local_domains {
namespace {

using testing::DevServer;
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

// A client of the proxy over plain TCP or TLS that sends a head in pieces and watches whether the
// proxy answers or closes, never blocking past its wait.
class HeadClient {
 public:
  HeadClient(uint16_t port, const std::string& server_name, const std::string& ca_pem) {
    boost::asio::ip::tcp::socket socket(io_);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    if (ca_pem.empty()) {
      plain_.emplace(std::move(socket));
      plain_->non_blocking(true);
      return;
    }
    ctx_.add_certificate_authority(boost::asio::buffer(ca_pem));
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
    tls_ = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(std::move(socket), ctx_);
    SSL_set_tlsext_host_name(tls_->native_handle(), const_cast<char*>(server_name.c_str()));
    tls_->handshake(boost::asio::ssl::stream_base::client);
    tls_->next_layer().non_blocking(true);
  }

  void write(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      boost::system::error_code ec;
      auto buf = boost::asio::buffer(bytes.data() + sent, bytes.size() - sent);
      sent += tls_ ? tls_->write_some(buf, ec) : plain_->write_some(buf, ec);
      if (ec && ec != boost::asio::error::would_block) throw std::runtime_error(ec.message());
      if (ec) wait_for(POLLOUT, std::chrono::milliseconds(100));
    }
  }

  struct Read {
    std::string bytes;
    bool closed = false;
  };
  // What arrives within `wait`, stopping early once `until` has arrived or the proxy closed.
  Read read_for(std::chrono::milliseconds wait, const std::string& until = {}) {
    Read out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = tls_ ? tls_->read_some(boost::asio::buffer(buf), ec) : plain_->read_some(boost::asio::buffer(buf), ec);
      out.bytes.append(buf, n);
      if (!until.empty() && out.bytes.find(until) != std::string::npos) return out;
      if (ec && ec != boost::asio::error::would_block) {
        out.closed = true;
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      if (ec) wait_for(POLLIN, left);
    }
  }

 private:
  void wait_for(short events, std::chrono::milliseconds wait) {
    pollfd p{tls_ ? tls_->next_layer().native_handle() : plain_->native_handle(), events, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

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

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Forty connections send the head of a 60 MiB body and a part of it, then stall. The route is
// looked up from the head (no body read for a name without one), the bodies held at once are
// bounded (the others refused at once), the ones held are let go at the limit, and a browser's
// request is answered throughout.
TEST_F(Proxy, StalledBodiesHoldABoundedShareAndAreLetGoAtTheLimit) {
  using namespace std::chrono_literals;
  DevServer dev(false);
  auto plain = std::make_shared<ReverseProxy>(ProxyPorts{0, 0});
  plain->set_request_head_limit(3000ms);
  plain->set_connection_caps(net::ConnectionCaps{.per_peer = 64, .per_client = 64, .total = 64});
  plain->start(runtime->io());
  plain->add_route("app.shop", "127.0.0.1", dev.port());
  const long before = resident_kib();
  ASSERT_GT(before, 0);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: app.shop.vorn\r\nContent-Length: 62914560\r\n\r\n";
  const std::string part(4 << 20, 'b');
  {
    HeadClient unrouted(plain->port(), "", "");
    unrouted.write("POST /echo HTTP/1.1\r\nHost: nope.shop.vorn\r\nContent-Length: 62914560\r\n\r\n");
    auto r = unrouted.read_for(5s, "No route configured");
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 404")) << r.bytes;
  }
  std::vector<std::unique_ptr<HeadClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<HeadClient>(plain->port(), "", ""));
    stalled.back()->write(head);
  }
  // Each head is answered at once: refused, or nothing for the bodies held (as many as the budget
  // takes of their length). Awaited until every refusal came, at most 10 s.
  const size_t held = proxy_detail::kBodyBudget / 62914560;
  std::vector<std::string> answers(stalled.size());
  auto refusals = [&] {
    return static_cast<size_t>(std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
      return a.starts_with("HTTP/1.1 503") && a.find("\r\n\r\n") != std::string::npos;
    }));
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       refusals() < stalled.size() - held && std::chrono::steady_clock::now() < until;)
    for (size_t i = 0; i < stalled.size(); ++i)
      if (answers[i].find("\r\n\r\n") == std::string::npos) answers[i] += stalled[i]->read_for(10ms, "\r\n\r\n").bytes;
  size_t refused = 0;
  for (size_t i = 0, kept = 0; i < answers.size(); ++i) {
    if (answers[i].starts_with("HTTP/1.1 503")) {
      ++refused;
      stalled.erase(stalled.begin() + static_cast<std::ptrdiff_t>(kept));
      continue;
    }
    EXPECT_EQ(answers[i], "");
    stalled[kept++]->write(part);
  }
  EXPECT_GE(refused, 37u) << "bodies held at once";
  EXPECT_LT(resident_kib() - before, 64 * 1024) << "KiB held for the stalled bodies";
  HeadClient browser(plain->port(), "", "");
  browser.write("GET /hello HTTP/1.1\r\nHost: app.shop.vorn\r\n\r\n");
  EXPECT_TRUE(browser.read_for(2s, "ok /hello").bytes.starts_with("HTTP/1.1 200")) << "the browser's request";
  for (auto& c : stalled) EXPECT_TRUE(c->read_for(10s).closed) << "a stalled body kept past the limit";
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

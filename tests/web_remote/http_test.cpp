/*
 * Sends requests to a running server over loopback and checks the status, headers, body and, in
 * some tests, the time until the connection is closed. Most tests use a fixture that starts the
 * server with default options; those that need other timeouts, caps or assets change the options
 * and start it themselves before they connect. Complete exchanges go through the HTTP client
 * helpers, while unfinished requests and closing times need raw sockets. The final test looks up
 * bundled files directly, without a request.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "web_remote/server_fixture.hpp"

namespace vornelith::testing {
namespace {

namespace http = boost::beast::http;

// Starts the server before each test. Its get() carries the right credentials, so tests about
// refusals build their requests with http_request instead.
class HttpTest : public ServerFixture {
 protected:
  void SetUp() override { start(); }
  HttpResponse get(const std::string& target, http::verb method = http::verb::get) {
    return http_request(port(), HttpRequestSpec(target).with_method(method).with_basic(kUser, kPassword));
  }
  // Ends with the closing head tag, so in an expected body this string stands where the page file
  // has only that tag. It reads the token of the started server, so call it after start().
  std::string script() const {
    return "<script>window.__WS_TOKEN__=\"" + token() + "\";window.__HOST_PLATFORM__=\"linux\";</script></head>";
  }
};

// An absent field reads as an empty string here; use count() where absent and empty must be told
// apart.
std::string header(const HttpResponse& r, http::field f) { return std::string(r[f]); }

// The page holds the token, which is why it must not be kept in a cache. A query string does not
// change which page is served.
TEST_F(HttpTest, IndexGetsTheTokenScriptAndIsNeverCached) {
  for (const char* target : {"/", "/index.html", "", "/?x=1"}) {
    SCOPED_TRACE(target);
    // An HTTP request line needs a target, so the empty entry is sent as "/".
    auto r = get(target[0] ? target : "/");
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_EQ(header(r, http::field::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, http::field::cache_control), "no-store");
    EXPECT_EQ(r.body(), "<!doctype html><html><head><title>Fixture</title>" + script() + "<body>index</body></html>\n");
  }
}

TEST_F(HttpTest, AssetsWithTheirContentTypes) {
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  };
  // The query is dropped before the lookup, and the extension is matched without regard to case
  // (".SVG"). A missing or unknown extension gives the octet-stream type. The .htm page has no
  // closing head tag, so it receives no script and stays cacheable like the other files.
  const Case cases[] = {
      {"/assets/app.js?v=1", "text/javascript", "console.log(\"app\");\n"},
      {"/assets/style.css", "text/css", "body{color:red}\n"},
      {"/favicon.png", "image/png", nullptr},
      {"/fonts/a.woff2", "font/woff2", nullptr},
      {"/assets/logo.SVG", "image/svg+xml", "<svg/>"},
      {"/assets/data.unknownext", "application/octet-stream", "data"},
      {"/LICENSE", "application/octet-stream", "license text"},
      {"/docs/plain.htm", "text/html", "no head here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_EQ(header(r, http::field::content_type), c.type);
    EXPECT_EQ(header(r, http::field::cache_control), "public, max-age=3600");
    // Rows with a null body check the headers only. The image is compared after the loop with an
    // explicit length of 16, since a string built from the bare literal would end at its first
    // zero byte.
    if (c.body) {
      EXPECT_EQ(r.body(), c.body);
    }
  }
  // Binary content arrives byte for byte.
  EXPECT_EQ(get("/favicon.png").body(), std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16));
}

// The page has two closing head tags and the script goes before each. Carrying the token also
// turns its caching off, as for the index, while the content type stays without a charset.
TEST_F(HttpTest, EveryHeadEndOfAPageGetsTheScript) {
  auto r = get("/docs/page.html");
  EXPECT_EQ(header(r, http::field::content_type), "text/html");
  EXPECT_EQ(header(r, http::field::cache_control), "no-store");
  EXPECT_EQ(r.body(), "<html><head>" + script() + "<head>" + script() + "<body>doc</body></html>");
}

// A path that names no file gets the index with status 200, so the page's own routing can handle
// it. Paths are case-sensitive: "/assets/APP.JS" falls back although "/assets/app.js" exists.
TEST_F(HttpTest, UnknownRoutesFallBackToTheIndex) {
  for (const char* target : {"/some/route", "//index.html", "/assets/a%2Eb.js", "/assets/APP.JS", "/ws/"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_EQ(header(r, http::field::content_type), "text/html; charset=utf-8");
    EXPECT_NE(r.body().find("<body>index</body>"), std::string::npos);
  }
}

TEST_F(HttpTest, EveryMethodIsAnsweredAsARead) {
  for (auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
    auto r = get("/assets/style.css", method);
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_EQ(r.body(), "body{color:red}\n");
  }
  // HEAD reports the length a GET would have, 16 for "body{color:red}" and its newline, but sends
  // no body.
  auto head = get("/assets/style.css", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(header(head, http::field::content_length), "16");
  EXPECT_TRUE(head.body().empty());
}

TEST_F(HttpTest, AuthenticationTable) {
  struct Case {
    const char* name;
    // Without a value no header is sent at all, which differs from the "empty" row, where the
    // header is present with an empty value.
    std::optional<std::string> authorization;
    bool accepted;
  };
  // The "padding missing" row needs an '=' in this text. If user, colon and password together had
  // a length divisible by three, there would be none, find() would give npos, and the row would
  // send the full, valid credentials.
  std::string good = base64_encode(std::string(kUser) + ":" + kPassword);
  const Case cases[] = {
      {"missing header", std::nullopt, false},
      {"right credentials", "Basic " + good, true},
      {"lower-case scheme", "basic " + good, false},
      {"other scheme", "Bearer " + good, false},
      {"two blanks", "Basic  " + good, false},
      {"wrong password", "Basic " + base64_encode(std::string(kUser) + ":nope"), false},
      {"wrong user", "Basic " + base64_encode(std::string("bob:") + kPassword), false},
      {"password only", "Basic " + base64_encode(std::string(":") + kPassword), false},
      {"padding missing", "Basic " + good.substr(0, good.find('=')), false},
      {"not base64", "Basic !!!!", false},
      {"not UTF-8", "Basic " + base64_encode("alice:\xff"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestSpec spec("/");
    if (c.authorization) spec.with_header("Authorization", *c.authorization);
    auto r = http_request(port(), spec);
    if (c.accepted) {
      EXPECT_EQ(r.result(), http::status::ok);
      continue;
    }
    EXPECT_EQ(r.result(), http::status::unauthorized);
    // Browsers ask the user for a login when a 401 carries this header.
    EXPECT_EQ(header(r, http::field::www_authenticate), "Basic realm=\"Vornelith\"");
    EXPECT_EQ(header(r, http::field::content_type), "text/plain");
    EXPECT_EQ(r.body(), "Unauthorized");
    EXPECT_EQ(r.body().find(token()), std::string::npos);
  }
}

TEST_F(HttpTest, WebSocketRouteNeedsTheUpgradeHeaderAndAValidHandshake) {
  // Without an upgrade header "/ws" is an ordinary page request.
  EXPECT_EQ(http_request(port(), HttpRequestSpec("/ws")).result(), http::status::unauthorized);
  // With credentials, the same plain request falls through to the page routes and gets the index.
  EXPECT_EQ(get("/ws").result(), http::status::ok);

  // The capture must exist before the request, as the warning is logged while the server answers
  // it.
  LogCapture logs;
  // The mixed-case "WebSocket" still counts as an upgrade. The key header is left out, and the
  // answer is 400 instead of 401 although no credentials are sent: the handshake is judged without
  // them.
  auto r = http_request(port(), HttpRequestSpec("/ws")
                                    .with_header("Upgrade", "WebSocket")
                                    .with_header("Connection", "Upgrade")
                                    .with_header("Sec-WebSocket-Version", "13"));
  EXPECT_EQ(r.result(), http::status::bad_request);
  EXPECT_EQ(r.body(), "WebSocket upgrade failed: The WebSocket handshake Sec-WebSocket-Key field is missing");
  EXPECT_TRUE(logs.contains("warning vornelith::web_remote::websocket: WebSocket handshake failed: The WebSocket "
                            "handshake Sec-WebSocket-Key field is missing"));

  // This time the key is well formed, so the version is what fails: the WebSocket protocol uses
  // 13.
  auto v = http_request(port(), HttpRequestSpec("/ws")
                                    .with_header("Upgrade", "websocket")
                                    .with_header("Connection", "Upgrade")
                                    .with_header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")
                                    .with_header("Sec-WebSocket-Version", "8"));
  EXPECT_EQ(v.result(), http::status::bad_request);
  EXPECT_EQ(v.body(), "WebSocket upgrade failed: The WebSocket handshake Sec-WebSocket-Version field is invalid");

  // A trailing slash is not the WebSocket route: it asks for credentials like any page.
  auto slash = http_request(port(), HttpRequestSpec("/ws/").with_header("Upgrade", "websocket"));
  EXPECT_EQ(slash.result(), http::status::unauthorized);

  // The upgrade itself needs no Basic credentials (the token guards the socket).
  WsClient ws(port());
}

TEST_F(HttpTest, KeepAliveConnectionServesSeveralRequests) {
  // All three requests go through this one connection, so the server has to leave it open after
  // each answer.
  HttpConnection c(port());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.send(HttpRequestSpec("/assets/app.js").with_basic(kUser, kPassword)).result(),
              http::status::ok);
}

// What a raw connection reads until the server closes it, and how long that took from the
// request; `closed` is false when it stayed open for `limit`.
struct UntilClosed {
  // Filled even when the limit runs out, so it can hold a partial answer while `closed` is false.
  std::string bytes;
  // Stays zero unless the close was seen, so check `closed` before comparing it.
  std::chrono::steady_clock::duration took{};
  bool closed = false;
};

// Sends the request in one go, then alternates poll and recv until the peer closes or the limit is
// over. The limit covers the whole wait, not each read: arriving bytes do not extend it. The
// socket is closed on every return path.
UntilClosed read_until_closed(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  UntilClosed out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The checks run left to right and stop at the first failure. A partial send counts as a failure
  // too, since the tests rely on the server having the exact bytes.
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "no connection to the server";
    if (fd >= 0) ::close(fd);
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + limit;
  for (;;) {
    // The cast drops fractions, so less than one millisecond left counts as zero and ends the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll that times out and one that fails end the same way, with `closed` still false.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return out;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is an orderly close; a negative result, such as a reset, counts as closed as well.
    if (n <= 0) break;
    out.bytes.append(chunk, static_cast<size_t>(n));
  }
  out.took = std::chrono::steady_clock::now() - started;
  out.closed = true;
  ::close(fd);
  return out;
}

// The password is checked from the head: a request without it, or with a wrong one, is refused
// before its body is read (the body never needs to come), and the right one still has its body read.
TEST_F(HttpTest, ThePasswordIsCheckedFromTheHeadBeforeAnyBodyIsRead) {
  // Announces a body of 1048576 bytes that is never sent, so an answer can only come from the
  // head. The blank line that ends the head is left off, which lets each case add its own header
  // first.
  const std::string big = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n";
  struct Case {
    const char* name;
    std::string authorization;
  } cases[] = {
      {"no password", ""},
      {"a wrong password", "Authorization: Basic " + base64_encode(std::string(kUser) + ":nope") + "\r\n"},
      {"another scheme", "Authorization: Bearer x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The throttle may hold a refused peer back for a while: well within the request's limit.
    UntilClosed r = read_until_closed(port(), big + c.authorization + "\r\n", std::chrono::milliseconds(8000));
    EXPECT_TRUE(r.closed) << "the server waited for the body";
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 401 ")) << r.bytes;
  }
  const std::string right = "Authorization: Basic " + base64_encode(std::string(kUser) + ":" + kPassword) + "\r\n";
  // "Connection: close" makes the server end the connection after its answer, so the helper
  // returns without waiting out its limit. The five announced bytes are "hello".
  UntilClosed ok = read_until_closed(
      port(), "POST /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 5\r\n" + right +
                  "\r\nhello",
      std::chrono::milliseconds(5000));
  EXPECT_TRUE(ok.bytes.starts_with("HTTP/1.1 200 ")) << ok.bytes;
}

// Bad handshakes repeated as fast as a client connects cost a bounded number of log lines.
TEST_F(HttpTest, RepeatedBadHandshakesAreLoggedWithinABudget) {
  LogCapture logs;
  // Each of the 300 attempts must still be answered with 400: the budget limits the log, not the
  // answers.
  for (int i = 0; i < 300; ++i) {
    auto r = http_request(port(), HttpRequestSpec("/ws")
                                      .with_header("Upgrade", "websocket")
                                      .with_header("Connection", "Upgrade")
                                      .with_header("Sec-WebSocket-Version", "13"));
    ASSERT_EQ(r.result(), http::status::bad_request);
  }
  size_t lines = 0;
  // The comparison adds 0 or 1, so this counts matching lines.
  for (const auto& line : logs.lines()) lines += line.find("WebSocket handshake failed") != std::string::npos;
  EXPECT_LE(lines, 50u);
}

// Has no SetUp of its own, because the limits have to be in the options before the server starts.
class IdleLimitTest : public ServerFixture {};

// A request that never finishes is let go after the request limit, a kept-alive connection that
// stays quiet after an answer after the idle limit, and a refused one as soon as its answer is out.
TEST_F(IdleLimitTest, AQuietUnfinishedOrRefusedConnectionIsLetGoAfterItsLimit) {
  using namespace std::chrono_literals;
  auto o = options();
  // The two limits are far apart so that the measured time shows which one applied: an unfinished
  // request must close between 250 and 1800 ms, a quiet connection not before 1900 ms. The lower
  // bounds sit a little under 300 and 2000 because the helper starts its clock only after sending.
  // A refused connection must close in under 250 ms, before either limit could be the cause.
  o.idle_timeout = 2000ms;
  o.request_timeout = 300ms;
  start(o);
  const std::string credentials = "Authorization: " + basic_header(kUser, kPassword) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;  // what the connection reads before it is closed
    std::chrono::milliseconds at_least, below;
  };
  const Case cases[] = {
      {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", 250ms, 1800ms},
      {"a head and part of its body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials + "Content-Length: 100\r\n\r\nabc", "", 250ms, 1800ms},
      {"quiet after an answer", "GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials + "\r\n",
       "HTTP/1.1 200 OK\r\n", 1900ms, 8000ms},
      {"refused", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n", 0ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UntilClosed r = read_until_closed(port(), c.request, 10s);
    // Stops here when the close was not seen, as `took` would then be zero and the timing checks
    // would mean nothing.
    ASSERT_TRUE(r.closed);
    // Compares only as many bytes as the expected text has; headers and body may follow.
    EXPECT_EQ(r.bytes.substr(0, std::string_view(c.answer).size()), c.answer);
    EXPECT_GE(r.took, c.at_least);
    EXPECT_LT(r.took, c.below);
  }
}


// Whether the server has closed the connection (within a short wait).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c;
  // Only an end of stream gives 0. A waiting byte gives 1 and an error gives -1, and both count as
  // not closed.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class ConnectionCapsTest : public ServerFixture {};

// Clients that open connections and never finish a request fill the caps; the user's login still
// answers, from another address or from the flood's own, and the flood's oldest connection is the
// one closed for it.
TEST_F(ConnectionCapsTest, ALoginBesideAFloodOfUnfinishedRequestsStillAnswers) {
  auto o = options();
  // The first flood uses six addresses and fills the total of 6. The second uses one address and
  // fills its share of 3 while the total still has room. The 16 lies above both flood sizes.
  o.caps = net::ConnectionCaps{.per_peer = 3, .per_client = 16, .total = 6};
  start(o);
  struct Case {
    const char* name;
    std::vector<const char*> flood;  // one connection per entry, from that address
  };
  const Case cases[] = {
      {"from other addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}},
      {"from the login's own address", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> held;
    for (const char* source : c.flood) {
      // The head lacks its final blank line, so the server keeps waiting for the rest.
      held.push_back(held_connection(source, port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      ASSERT_GE(held.back(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // admitted in this order
    }
    auto login = http_request(port(), HttpRequestSpec("/").with_basic(kUser, kPassword));
    EXPECT_EQ(login.result(), http::status::ok);
    EXPECT_TRUE(closed_by_server(held.front()));
    // With a zero timeout, poll returns 0 only if there is neither data nor a close to report.
    pollfd p{held.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newest of the flood is still held";
    for (int fd : held) ::close(fd);
    // Gives the server time to notice the closed sockets; otherwise connections from this row
    // could still count against the caps in the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class EmptyBundleTest : public ServerFixture {};

// With no index there is nothing to fall back to, so an unknown path is a real 404, with a
// different text from the index's own.
TEST_F(EmptyBundleTest, WithoutAnIndexPagesAre404) {
  web_remote::SpaAssets empty;
  auto o = options();
  o.assets = &empty;
  start(o);
  auto spec = [](const char* target) {
    return HttpRequestSpec(target).with_basic(kUser, kPassword);
  };
  auto index = http_request(port(), spec("/"));
  EXPECT_EQ(index.result(), http::status::not_found);
  EXPECT_EQ(index.body(), "SPA not built");
  // Counts the field because reading it would give an empty string for both a missing and an empty
  // header.
  EXPECT_EQ(index.count(http::field::cache_control), 0u);
  auto other = http_request(port(), spec("/assets/app.js"));
  EXPECT_EQ(other.result(), http::status::not_found);
  EXPECT_EQ(other.body(), "Not found");
}

// Stored paths have no leading slash and keep their case. Backslashes in the requested path are
// turned to slashes before the comparison.
TEST(SpaAssets, LookupIsExactAfterTurningBackslashes) {
  const auto& assets = fixture_assets();
  // Must stop the test on null, as the next line dereferences the result.
  ASSERT_NE(assets.get("assets\\app.js"), nullptr);
  EXPECT_EQ(assets.get("assets\\app.js")->content, "console.log(\"app\");\n");
  EXPECT_EQ(assets.get("/assets/app.js"), nullptr);
  EXPECT_EQ(assets.get("Assets/app.js"), nullptr);
  // Sorted by path, with each file's digest.
  const auto& entries = assets.entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; }));
  // The index, the eight files of the content-type table and docs/page.html make ten; adding a
  // file to the fixture bundle changes this number.
  EXPECT_EQ(entries.size(), 10u);
  const auto* css = assets.get("assets/style.css");
  EXPECT_EQ(css->sha256, sha256(css->content));
}

}  // namespace
}  // namespace vornelith::testing

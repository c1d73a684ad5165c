// The shared egress proxy: its rules, and the real listener driven over loopback by SOCKS5 and
// HTTP clients towards a real echo server (names resolved by the test).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "outside.hpp"
#include "sandbox/proxy.hpp"
#include "support/log_capture.hpp"
#include "support/memory_bound.hpp"

namespace vornelith::sandbox::proxy {
namespace {

using namespace std::chrono_literals;

// Entries match a host by whole labels, ignoring case and a trailing dot: "a.b.example.com" falls
// under "example.com", while "badexample.com" does not because no dot precedes the match. Entries
// written "*.wild.com" or ".dot.com" are no patterns here, so "x.wild.com" and "dot.com" stay
// refused.
TEST(ProxyRules, DomainsLoopbackAndTokens) {
  std::vector<std::string> list{"example.com", "API.Anthropic.com.", "*.wild.com", ".dot.com"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"example.com", true},      {"a.b.example.com", true}, {"EXAMPLE.com.", true},  {"badexample.com", false},
      {"api.anthropic.com", true}, {"x.wild.com", false},    {"dot.com", false},      {"example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_domain_allowed(c.host, list), c.allowed) << c.host;
  // An empty list allows nothing; it does not mean "no restriction".
  EXPECT_FALSE(is_domain_allowed("example.com", {}));
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(is_loopback(h)) << h;
  for (const char* h : {"LOCALHOST", "127.0.0.2", "[::1]", "0:0:0:0:0:0:0:1"}) EXPECT_FALSE(is_loopback(h)) << h;

  SessionTable table;
  EXPECT_EQ(lookup_token(table, ""), std::nullopt);
  table.sessions["a"] = {{"a.com", "shared.com"}, "tok-a"};
  table.sessions["b"] = {{"b.com", "shared.com"}, "tok-b"};
  // "shared.com" is in both lists, so the full list is compared to show that the answer comes from
  // the one session whose token matched.
  EXPECT_EQ(lookup_token(table, "tok-b"), (std::vector<std::string>{"b.com", "shared.com"}));
  EXPECT_EQ(lookup_token(table, "tok-c"), std::nullopt);
  // No token names no session: never the union of their lists.
  EXPECT_EQ(lookup_token(table, ""), std::nullopt);
  EXPECT_EQ(lookup_session(table, ""), std::nullopt);
}

TEST(ProxyRules, TheHostsOwnAddressesInEverySpelling) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "LocalHost..", "api.localhost", "127.0.0.1", "127.8.9.1",
                        "[::1]", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "0.0.0.0", "0.1.2.3",
                        "::", "[::]", "169.254.169.254", "fe80::1", "[FE80::abcd]", "::127.0.0.1", "64:ff9b::7f00:1",
                        "::ffff:169.254.0.1"})
    EXPECT_TRUE(names_host_local(h)) << h;
  for (const char* h : {"example.com", "10.0.0.1", "2001:db8::1", "127.0.0.1.example.com", "localhost.example", "::ffff:10.0.0.1",
                        "fec0::1", "169.255.0.1", "128.0.0.1"})
    EXPECT_FALSE(names_host_local(h)) << h;
  for (const char* h : {"own.shop.vorn", "OWN.Shop.VORN.", "x.vorn"}) EXPECT_TRUE(is_local_domain(h)) << h;
  // A local domain needs a label before ".vorn": "vorn" and ".vorn" have none, and "evilvorn"
  // lacks the dot.
  for (const char* h : {"vorn", ".vorn", "evilvorn", "vorn.example"}) EXPECT_FALSE(is_local_domain(h)) << h;
}

TEST(ProxyRules, HostLocalAddressesOnlyAtTheSessionsPortsAndOnlyItsOwnLocalDomain) {
  using boost::asio::ip::make_address;
  // The fields are the allowed domains, the token, the loopback ports the session may reach, and
  // its session port. 20001 is both a loopback port and the session port.
  SessionProxyData session{{"allowed.example"}, "t", {45007, 20001}, 20001};
  const tcp::endpoint tool(make_address("127.0.0.1"), 45007), other(make_address("127.0.0.1"), 8080),
      mapped(make_address("::ffff:127.0.0.1"), 5432), any(make_address("0.0.0.0"), 3000),
      link(make_address("169.254.169.254"), 80), v6(make_address("::1"), 20001), outside(make_address("93.184.216.34"), 443);
  using Endpoints = std::vector<tcp::endpoint>;
  // A loopback endpoint is admitted because its port is listed, although "localhost" is not among
  // the allowed domains.
  EXPECT_EQ(admitted_endpoints(session, {}, "localhost", 45007, {tool}), Endpoints{tool});
  EXPECT_EQ(admitted_endpoints(session, {}, "::1", 20001, {v6}), Endpoints{v6});
  // The ports 8080, 5432, 3000 and 80 are not in the session's list, so each of these host-local
  // addresses is dropped, the IPv4-mapped and the unspecified one included.
  for (const auto& e : {other, mapped, any, link})
    EXPECT_EQ(admitted_endpoints(session, {}, "x", e.port(), {e}), Endpoints{}) << e;
  // An allowed name reaches its outside addresses, never the ones of this machine.
  const tcp::endpoint looped(make_address("127.0.0.1"), 443);
  // The resolved addresses are filtered one by one: the loopback one goes since 443 is no port of
  // the session, and the outside one is still usable.
  EXPECT_EQ(admitted_endpoints(session, {}, "allowed.example", 443, {looped, outside}), Endpoints{outside});

  const tcp::endpoint domains(make_address("127.0.0.1"), 443);
  // Answers only the lowercase name without a trailing dot, together with port 20001. The next
  // check passes "Own.Shop.Vorn." and 443, so it holds only if the host is normalised first and
  // the session port is handed over in place of the requested one.
  LocalDomainTarget routes = [&](const std::string& host, uint16_t port) -> std::optional<tcp::endpoint> {
    if (host == "own.shop.vorn" && port == 20001) return domains;
    return std::nullopt;
  };
  // The resolved list is empty: for a local domain the endpoint comes from the routing callback,
  // not from name resolution.
  EXPECT_EQ(admitted_endpoints(session, routes, "Own.Shop.Vorn.", 443, {}), Endpoints{domains});
  EXPECT_EQ(admitted_endpoints(session, routes, "other.shop.vorn", 443, {}), Endpoints{});
  // Without a routing callback a local domain leads nowhere.
  EXPECT_EQ(admitted_endpoints(session, {}, "own.shop.vorn", 443, {}), Endpoints{});
  SessionProxyData portless = session;
  // Without a session port nothing ties the session to a local domain, so even the name that the
  // callback knows is refused.
  portless.session_port.reset();
  EXPECT_EQ(admitted_endpoints(portless, routes, "own.shop.vorn", 443, {}), Endpoints{});
}

TEST(ProxyParsing, HostPortUrlsAndBase64) {
  // The default port stands in when the port is missing, is not a number or exceeds 65535 (70000
  // gives 443), while "+80" is read as 80. After a closing bracket only ":" may introduce a port,
  // so "]x:80" falls back to 443 and "]:80" gives 80.
  struct Case {
    const char* target;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"example.com:8443", "example.com", 8443}, {"example.com", "example.com", 443},
      {"example.com:http", "example.com", 443},  {"example.com:+80", "example.com", 80},
      {"example.com:70000", "example.com", 443}, {"example.com:", "example.com", 443},
      {"[::1]:8080", "::1", 8080},               {"[::1]", "::1", 443},
      {"]x:80", "", 443},                        {"]:80", "", 80},
      {"::1", ":", 1},  // no brackets: split at the last ":"
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.target, 443), std::make_pair(c.host, c.port)) << c.target;

  // The result is the authority, port included, and the path with its query; a URL without a path
  // gets "/".
  EXPECT_EQ(parse_proxy_url("http://example.com:8080/a/b?c"), std::make_pair(std::string("example.com:8080"), std::string("/a/b?c")));
  EXPECT_EQ(parse_proxy_url("https://example.com"), std::make_pair(std::string("example.com"), std::string("/")));
  EXPECT_EQ(parse_proxy_url("HTTP://x/y"), std::make_pair(std::string("HTTP:"), std::string("//x/y")));

  EXPECT_EQ(base64_decode("dG9rOng="), "tok:x");
  // Blanks and line breaks are skipped anywhere in the input, not only at its ends.
  EXPECT_EQ(base64_decode(" dG9r\nOng= "), "tok:x");
  EXPECT_EQ(base64_decode("YQ"), "a");       // an unpadded last group
  EXPECT_EQ(base64_decode("YWJj" "Z"), "abc");  // a lone last byte is ignored
  EXPECT_EQ(base64_decode("YQ==YQ=="), "aa");   // groups after padding still count
  EXPECT_THROW(base64_decode("dG9r*g=="), ProxyError);
  EXPECT_THROW(base64_decode("/w=="), ProxyError);  // 0xFF is no UTF-8

  // The whole text is pinned because Content-Length must agree with the body: "407 Proxy
  // Authentication Required" is 33 bytes.
  EXPECT_EQ(kProxyAuthRequired,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"vornelith\"\r\n"
            "Content-Type: text/plain\r\nContent-Length: 33\r\nConnection: close\r\n\r\n407 Proxy Authentication Required");
  // The live tests read exactly 39 bytes for this reply and take whatever follows as tunnel data,
  // so a change of its length has to be carried over to them.
  EXPECT_EQ(kConnectEstablished.size(), 39u);
}

// ----- the live proxy --------------------------------------------------------------------------

using testing::EchoServer;
using testing::listen_loopback;

// A blocking TCP client on loopback. Both directions time out after 10 s, so a proxy that stays
// silent makes a test fail instead of hang.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  // The bytes must go out in one call. MSG_NOSIGNAL turns a write to a closed connection into an
  // error, where SIGPIPE would end the whole test process. A failed ASSERT leaves only this
  // function; the calling test runs on.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // As much as the socket takes now (waiting up to its send timeout); <= 0 once the proxy closed.
  ssize_t send_some(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or fewer when the proxy closes first.
  std::string recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Never asks for more than is still missing, so bytes behind a reply, such as echoed data,
      // wait for the next call.
      ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      // End of stream, an error and the 10 s timeout all end the loop alike; the caller sees them
      // as a short result.
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // The proxy closed the connection (an unread remainder turns its close into a reset).
  bool closed_by_peer() {
    char c;
    // Takes a byte if one is there, so the expected reply has to be read first. A timeout is not a
    // close: errno is then EAGAIN and the result is false.
    ssize_t r = ::read(fd_, &c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
};

// Builds binary messages from byte values of 0 to 255. Zero bytes are kept, where a string made
// from a literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The SOCKS5 user name and password message: the token is the user name and "x" a fixed password.
// The length is a single byte, so a token may have at most 255. For "ab" the bytes are 01 02 61 62
// 01 78.
std::string socks_auth(std::string_view user) {
  return bytes({0x01, static_cast<int>(user.size())}) + std::string(user) + bytes({0x01, 'x'});
}

// A CONNECT request with address type 3, a name preceded by its length. The port goes high byte
// first: 443 becomes 01 BB.
std::string socks_connect_name(std::string_view host, uint16_t port) {
  return bytes({0x05, 0x01, 0x00, 0x03, static_cast<int>(host.size())}) + std::string(host) +
         bytes({port >> 8, port & 0xFF});
}

// Offers a single method, 2, which is user name and password.
const std::string kGreeting = bytes({0x05, 0x01, 0x02});
// A reply is always ten bytes here: version, code, reserved, address type 1, then four address and
// two port bytes, all zero.
const std::string kReplyOk = bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
std::string reply(int rep) { return bytes({0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }

// Base64 of "token:x", the same user name and password pair that socks_auth sends. For "tok" the
// input is five bytes, the last group has two, and the result "dG9rOng=" ends in one "=".
std::string basic(std::string_view token) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(token) + ":x", out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four 6-bit indexes. The cast to uint8_t
    // keeps a byte above 0x7F from being sign-extended over its neighbours.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// Every test's upstream is the echo server on loopback: a session reaches it only by listing its
// port among the session's loopback ports.
class LiveProxy : public ::testing::Test {
 protected:
  // Tests that need another limit or caps drop this proxy and call start again, which also
  // replaces the port that clients connect to.
  void SetUp() override { start(5000ms); }
  void start(std::chrono::milliseconds limit, std::optional<net::ConnectionCaps> caps = std::nullopt) {
    ProxyOptions o;
    o.handshake_limit = limit;
    o.caps = caps;
    // Every test name is the echo server; "down.test" has an address where nothing listens.
    o.resolve = [this](const std::string& host, uint16_t port, std::string& error) -> std::vector<tcp::endpoint> {
      {
        std::lock_guard lock(resolved_mutex);
        // Recorded before the answer is chosen, so a lookup that fails leaves a trace as well.
        resolved_.push_back(host + ":" + std::to_string(port));
      }
      if (host == "down.test") return {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), closed_port)};
      if (host.ends_with(".test") || host == "::1" || host == "localhost" || host == "127.0.0.1") {
        // The requested port is dropped: "a.test:443" ends at the echo server's own port. That is
        // why sessions here must list echo.port() to get through.
        return {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), echo.port())};
      }
      error = "unknown host";
      return {};
    };
    proxy = std::make_unique<SharedSandboxProxy>(o);
    port = proxy->start(runtime.io());
  }
  // A SOCKS5 client through greeting and authentication.
  std::unique_ptr<Client> socks(std::string_view token, std::string expect_auth = bytes({0x01, 0x00})) {
    // The default expected answer, 01 00, means the token was accepted. Refusal tests pass 01 01,
    // and the client they get back has only the proxy's close left to see.
    auto c = std::make_unique<Client>(port);
    c->send(kGreeting);
    EXPECT_EQ(c->recv(2), bytes({0x05, 0x02}));
    c->send(socks_auth(token));
    EXPECT_EQ(c->recv(2), expect_auth);
    return c;
  }

  // The echo server outlives the runtime, whose end closes the relays still open towards it.
  EchoServer echo;
  runtime::Runtime runtime{2, 1};
  // Opens a listener to be given a free port and closes it again, so that a connection to this
  // port finds nobody listening.
  uint16_t closed_port = [] {
    uint16_t p = 0;
    ::close(listen_loopback(p));
    return p;
  }();
  // An empty string means that no name has been looked up since the fixture was built, which the
  // tests of refused tokens rely on.
  std::string last_resolved() {
    std::lock_guard lock(resolved_mutex);
    return resolved_.empty() ? std::string() : resolved_.back();
  }
  std::mutex resolved_mutex;
  std::vector<std::string> resolved_;
  // Members are destroyed in reverse order, so the proxy goes before the lookup list, the mutex
  // and the runtime that it uses.
  std::unique_ptr<SharedSandboxProxy> proxy;
  uint16_t port = 0;
};

TEST_F(LiveProxy, TwoSessionsAtOnceEachHeldToItsOwnHosts) {
  EXPECT_EQ(proxy->start(runtime.io()), port);  // started once
  std::string a = proxy->add_session("a", {"a.test"}, {echo.port()});
  std::string b = proxy->add_session("b", {"b.test"}, {echo.port()});
  // A later test cuts a token with substr(0, 35) to get one that is a single character short,
  // which depends on this length.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);

  auto ca = socks(a);
  ca->send(socks_connect_name("a.test", 443));
  EXPECT_EQ(ca->recv(10), kReplyOk);
  ca->send("ping");
  EXPECT_EQ(ca->recv(4), "ping");

  // The same listener serves both protocols: this client opens with an HTTP request where the one
  // above opened with a SOCKS5 greeting.
  Client cb(port);
  cb.send("CONNECT b.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basic(b) + "\r\n\r\n");
  EXPECT_EQ(cb.recv(39), std::string(kConnectEstablished));
  cb.send("pong");
  EXPECT_EQ(cb.recv(4), "pong");

  // a's token does not reach b's host; loopback names pass whatever the list, at the session's
  // loopback ports (the echo server's).
  auto cross = socks(a);
  cross->send(socks_connect_name("b.test", 443));
  // Code 2 is SOCKS5's "not allowed by ruleset".
  EXPECT_EQ(cross->recv(10), reply(0x02));
  EXPECT_TRUE(cross->closed_by_peer());
  Client local(port);
  const std::string echo_port = std::to_string(echo.port());
  local.send("CONNECT [::1]:" + echo_port + " HTTP/1.1\r\nProxy-Authorization: Basic " + basic(a) + "\r\n\r\n");
  EXPECT_EQ(local.recv(39), std::string(kConnectEstablished));
  // The brackets belong to the URL form only; the resolver was asked for plain "::1".
  EXPECT_EQ(last_resolved(), "::1:" + echo_port);

}

TEST_F(LiveProxy, TheHostsLoopbackOutsideTheSessionsPortsIsRefusedInEverySpelling) {
  // The session lists another port: the echo server, on loopback, is out of its reach.
  std::string token = proxy->add_session("s", {"a.test"}, {1});
  // "a.test" is in the session's list but resolves to loopback at a port the session lacks, so a
  // permitted name does not open the way to this machine.
  for (const char* host : {"localhost", "LOCALHOST.", "127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0", "a.test"}) {
    Client tunnel(port);
    tunnel.send(std::string("CONNECT ") + host + ":8080 HTTP/1.1\r\nProxy-Authorization: Basic " + basic(token) + "\r\n\r\n");
    // Asking for more bytes than the reply has makes recv read until the proxy closes, so the
    // comparison also shows that nothing follows the reply.
    EXPECT_EQ(tunnel.recv(1000), http_error_response(403, "Forbidden")) << host;
    Client plain(port);
    plain.send(std::string("GET http://") + host + ":8080/ HTTP/1.1\r\nProxy-Authorization: Basic " + basic(token) + "\r\n\r\n");
    EXPECT_EQ(plain.recv(1000), http_error_response(403, "Forbidden")) << host;
    auto socks5 = socks(token);
    std::string name = host;
    // A SOCKS5 name carries no brackets: "[::1]" is sent as "::1".
    if (name.front() == '[') name = name.substr(1, name.size() - 2);
    socks5->send(socks_connect_name(name, 8080));
    EXPECT_EQ(socks5->recv(10), reply(0x02)) << host;
  }
  auto raw = socks(token);
  // The same target as a raw IPv4 address, type 1, with 1F 90 for port 8080.
  raw->send(bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90}));
  EXPECT_EQ(raw->recv(10), reply(0x02));
}

TEST_F(LiveProxy, ReRegisteringAKeyRefusesItsOldTokenAndAnEmptyTableRefusesAll) {
  std::string old_token = proxy->add_session("s", {"a.test"}, {echo.port()});
  // A relay opened before goes on after its session is replaced and removed.
  auto open = socks(old_token);
  open->send(socks_connect_name("a.test", 1));
  EXPECT_EQ(open->recv(10), kReplyOk);

  std::string new_token = proxy->add_session("s", {"a.test"}, {echo.port()});
  // Adding a key again replaces its token at once. The check sits inside socks(), so the returned
  // client can be dropped.
  socks(old_token, bytes({0x01, 0x01}));
  socks(new_token);

  proxy->remove_session("s");
  // A token that was valid a moment ago and no token at all get the same challenge.
  for (const std::string& token : {new_token, std::string()}) {
    Client c(port);
    c.send("CONNECT a.test:443 HTTP/1.1\r\n" + (token.empty() ? "" : "Proxy-Authorization: Basic " + basic(token) + "\r\n") + "\r\n");
    EXPECT_EQ(c.recv(1000), kProxyAuthRequired);
  }
  auto empty = socks("", bytes({0x01, 0x01}));
  EXPECT_TRUE(empty->closed_by_peer());

  // The token is checked during the handshake only, so removing the session does not cut a relay
  // that is already running.
  open->send("still");
  EXPECT_EQ(open->recv(5), "still");
}

TEST_F(LiveProxy, Socks5Refusals) {
  std::string token = proxy->add_session("s", {"a.test"}, {echo.port()});
  {
    Client c(port);  // only "no authentication"
    c.send(bytes({0x05, 0x01, 0x00}));
    // FF means that none of the offered methods is acceptable; the proxy does not fall back to
    // serving without a token.
    EXPECT_EQ(c.recv(2), bytes({0x05, 0xFF}));
    EXPECT_TRUE(c.closed_by_peer());
  }
  // "down.test" is allowed for its own session and resolves to where nothing listens.
  std::string down = proxy->add_session("down", {"down.test"}, {closed_port});
  struct Case {
    const char* what;
    std::string token;
    std::string request;
    int rep;
  } cases[] = {
      {"UDP associate", token, bytes({0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, 0, 80}), 0x01},
      {"raw address outside loopback", token, bytes({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0, 80}), 0x08},
      {"raw IPv6 other than ::1", token,
       bytes({0x05, 0x01, 0x00, 0x04, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), 0x08},
      {"unknown address type", token, bytes({0x05, 0x01, 0x00, 0x07}), 0x08},
      {"host not allowed", token, socks_connect_name("other.example", 443), 0x02},
      {"upstream down", down, socks_connect_name("down.test", 443), 0x04},
      {"raw 127.0.0.1 at a port the session does not list", token, bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80}),
       0x02},
      {"raw 127.0.0.1 at its port", token,
       bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}), 0x00},
  };
  for (const auto& c : cases) {
    auto client = socks(c.token);
    client->send(c.request);
    EXPECT_EQ(client->recv(10), reply(c.rep)) << c.what;
  }
}

TEST_F(LiveProxy, PlainRequestsAreForwardedWithoutProxyLines) {
  std::string token = proxy->add_session("s", {"a.test"}, {echo.port()});
  Client c(port);
  const std::string body = "hello=1";
  // The first credentials line holds a wrong token and the second, in lowercase, the right one:
  // the request passes, so names and scheme ignore case and a wrong line does not end the search.
  c.send("POST http://a.test/submit?x=1 HTTP/1.1\r\nHost: a.test\r\nProxy-Authorization: Basic " + basic("wrong") +
         "\r\nproxy-authorization: basic " + basic(token) + "\r\nProxy-Connection: keep-alive\r\nX-Keep:  spaced \r\n"
         "Content-Length: 7\r\n\r\n" + body);
  // The absolute URL shrinks to its path, both credentials lines and Proxy-Connection are gone,
  // and the other lines keep their bytes, even the double blank in "X-Keep". The 7-byte body
  // follows untouched.
  const std::string forwarded = "POST /submit?x=1 HTTP/1.1\r\nHost: a.test\r\nX-Keep:  spaced \r\nContent-Length: 7\r\n\r\n" + body;
  EXPECT_EQ(c.recv(forwarded.size()), forwarded);
  // Without a port in the URL, "http" implies 80.
  EXPECT_EQ(last_resolved(), "a.test:80");

  Client bad(port);
  // A request line of one word is answered with 400 although no token came with it, so the line is
  // judged before the credentials.
  bad.send("GET\r\n\r\n");
  EXPECT_EQ(bad.recv(1000), http_error_response(400, "Bad Request"));
  Client blocked(port);
  blocked.send("GET https://evil.example/ HTTP/1.1\r\nProxy-Authorization: Basic " + basic(token) + "\r\n\r\n");
  EXPECT_EQ(blocked.recv(1000), http_error_response(403, "Forbidden"));
  Client invalid(port);
  // The byte FF is not valid UTF-8. The connection ends without a reply, since closed_by_peer
  // would fail on a first byte of any response.
  invalid.send("GET http://a.test/\xff HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(invalid.closed_by_peer());
}

TEST_F(LiveProxy, AStalledHandshakeIsClosedAtTheLimit) {
  proxy.reset();
  start(200ms);
  proxy->add_session("s", {"a.test"}, {echo.port()});
  Client c(port);
  // Half a request line, with no line end, leaves the proxy waiting for the rest.
  c.send("CONNECT a.te");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer());
  // 5 s is the limit that SetUp uses, so staying below it shows that the 200 ms given here took
  // effect.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// A session holds at most its cap of tunnels, another session is not held up by it, and
// handshakes that never finish make room for one that does.
TEST_F(LiveProxy, TunnelsAreCappedPerSessionAndStalledHandshakesMakeRoom) {
  proxy.reset();
  // In descriptors: two tunnels a session, four in all.
  constexpr size_t k = kTunnelDescriptors;
  start(5000ms, net::ConnectionCaps{.per_peer = 4 * k, .per_client = 2 * k, .total = 4 * k});
  const std::string s = proxy->add_session("s", {"a.test"}, {echo.port()});
  const std::string t = proxy->add_session("t", {"a.test"}, {echo.port()});
  auto tunnel = [&](const std::string& token) {
    auto c = socks(token);
    c->send(socks_connect_name("a.test", 80));
    EXPECT_EQ(c->recv(10), kReplyOk);
    return c;
  };
  auto s1 = tunnel(s), s2 = tunnel(s);
  // A session at its cap is refused in the authentication step, with the same answer as an unknown
  // token.
  socks(s, bytes({0x01, 0x01}));  // the session's third
  auto t1 = tunnel(t);
  // Stalled handshakes fill the listener; the oldest of them go for a new tunnel.
  std::vector<std::unique_ptr<Client>> stalled;
  // Three tunnels hold 3k of the 4k descriptors; k connections stuck in their handshake are meant
  // to use up the rest.
  for (size_t i = 0; i < k; ++i) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->send("CONNECT a.te");
    // The pause spaces out the arrivals, so that stalled.front() is clearly the oldest.
    std::this_thread::sleep_for(20ms);
  }
  auto t2 = tunnel(t);
  EXPECT_TRUE(stalled.front()->closed_by_peer());
  t2->send("ping");
  EXPECT_EQ(t2->recv(4), "ping");
}

// A client presents no token, a wrong one, or one of no session: no session's host is reached,
// by any of the three ways in, and nothing is even resolved for it.
TEST_F(LiveProxy, WithoutARegisteredTokenNoSessionsHostAnswers) {
  const std::string a = proxy->add_session("a", {"a.test"}, {echo.port()});
  proxy->add_session("b", {"b.test"}, {echo.port()});
  const std::string echo_port = std::to_string(echo.port());
  testing::LogCapture logs;
  // One token is a character too long and one a character too short, so a comparison by prefix in
  // either direction would be caught.
  for (const std::string& token : {std::string(), std::string("wrong"), a + "x", a.substr(0, 35)}) {
    for (const std::string& host : {std::string("a.test"), std::string("b.test"), "127.0.0.1:" + echo_port}) {
      SCOPED_TRACE("token '" + token + "' to " + host);
      const std::string credentials = token.empty() ? "" : "Proxy-Authorization: Basic " + basic(token) + "\r\n";
      Client tunnel(port);
      tunnel.send("CONNECT " + host + " HTTP/1.1\r\n" + credentials + "\r\n");
      EXPECT_EQ(tunnel.recv(1000), kProxyAuthRequired);
      Client plain(port);
      plain.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + credentials + "\r\n");
      EXPECT_EQ(plain.recv(1000), kProxyAuthRequired);
      auto socks5 = socks(token, bytes({0x01, 0x01}));
      EXPECT_TRUE(socks5->closed_by_peer());
    }
  }
  EXPECT_EQ(last_resolved(), "") << "a refused client's host was resolved";
  // Refusals a client repeats at will: 36 of them, within the log's budget of lines.
  size_t lines = 0;
  // Adds 1 for each line that has the text. Four tokens, three hosts and three ways in make 36
  // refusals, so at most 20 lines means that repeats are held back.
  for (const auto& line : logs.lines()) lines += line.find("auth rejected") != std::string::npos;
  EXPECT_LE(lines, 20u);
}

// What a client that waits for the challenge does (git, curl with proxy credentials): its first
// request without credentials is refused with a Basic challenge, its second, with the token, is
// admitted to its own session's hosts.
TEST_F(LiveProxy, AClientSendingItsTokenAfterTheChallengeIsAdmitted) {
  const std::string a = proxy->add_session("a", {"a.test"}, {echo.port()});
  Client first(port);
  first.send("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  const std::string challenge = first.recv(kProxyAuthRequired.size());
  EXPECT_NE(challenge.find("\r\nProxy-Authenticate: Basic "), std::string::npos) << challenge;
  EXPECT_TRUE(first.closed_by_peer());
  // The challenge ends its connection, so the second attempt needs a new one.
  Client second(port);
  second.send("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nProxy-Authorization: Basic " + basic(a) + "\r\n\r\n");
  EXPECT_EQ(second.recv(39), std::string(kConnectEstablished));
  second.send("ping");
  EXPECT_EQ(second.recv(4), "ping");
}

using vornelith::testing::resident_kib;

// A client without a token sends header lines at full speed and never ends its head: the proxy
// keeps no more than a bounded head of it, closes it, and answers another client meanwhile.
TEST_F(LiveProxy, AnEndlessHeadIsCutAtItsBound) {
  const std::string a = proxy->add_session("a", {"a.test"}, {echo.port()});
  const long before = resident_kib();
  // Without a reading the growth check below would mean nothing. It stands before the thread is
  // started because a failed ASSERT returns at once, and destroying a thread that was not joined
  // ends the process.
  ASSERT_GT(before, 0);
  std::atomic<size_t> sent{0};
  std::atomic<bool> closed{false};
  std::thread flood([&] {
    Client c(port);
    c.send("CONNECT a.test:443 HTTP/1.1\r\n");
    const std::string lines = [] {
      std::string out;
      while (out.size() < 64 * 1024) out += "X-Filler: " + std::string(100, 'f') + "\r\n";
      return out;
    }();
    const auto began = std::chrono::steady_clock::now();
    // The time bound ends the flood even if the proxy never closes; "closed" then stays false and
    // the test fails.
    while (std::chrono::steady_clock::now() - began < 10s) {
      const ssize_t n = c.send_some(lines);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // not read, not closed: go on
      if (n <= 0) {
        closed = true;
        break;
      }
      sent += static_cast<size_t>(n);
    }
  });
  // Runs beside the flood, so it shows that one greedy client does not keep others from being
  // served.
  Client other(port);
  other.send("CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basic(a) + "\r\n\r\n");
  EXPECT_EQ(other.recv(39), std::string(kConnectEstablished));
  // Joined before the checks, so that "closed" and "sent" have their final values.
  flood.join();
  EXPECT_TRUE(closed) << "the proxy read " << sent << " bytes of one head and kept the connection";
  // "sent" counts what the kernel accepted, socket buffers included, so this bound of 16 MiB is
  // looser than what the proxy itself keeps; the memory check, 50 MiB in KiB, covers that.
  EXPECT_LT(sent.load(), size_t(16) << 20);
  EXPECT_LT(resident_kib() - before, 50 * 1024);
}

// The handshake's limit closes the connection whatever the client goes on sending.
TEST_F(LiveProxy, TheHandshakeLimitHoldsWhileBytesKeepArriving) {
  proxy.reset();
  start(300ms);
  proxy->add_session("s", {"a.test"}, {echo.port()});
  for (const std::string opening : {std::string("CONNECT a.test:443 HTTP/1.1\r\n"), std::string("GET http://a.test/ HTTP/1.1\r\n")}) {
    SCOPED_TRACE(opening);
    Client c(port);
    c.send(opening);
    const auto began = std::chrono::steady_clock::now();
    bool open = true;
    while (open && std::chrono::steady_clock::now() - began < 5s) {
      // Eleven bytes every 5 ms: a timer restarted by each arrival would never run out, so the 300
      // ms must count for the handshake as a whole.
      open = c.send_some("X-Slow: 1\r\n") > 0;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(open) << "still open after 5 s";
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(LiveProxy, DroppingTheProxyFreesItsPort) {
  proxy.reset();
  bool refused = false;
  // Tries for up to 500 times 10 ms, about 5 s, so the listener may close a little after reset()
  // has returned.
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vornelith::sandbox::proxy

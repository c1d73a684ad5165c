#include "sandbox/proxy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/file_limit.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/log_budget.hpp"
#include "common/tcp_listener.hpp"
#include "common/utf8.hpp"

namespace vornelith::sandbox::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// The local domains' top-level name (their area lies above this one; its kLocalDomainSuffix).
constexpr std::string_view kLocalDomainSuffix = "vorn";

auto logger() { return log::get("vornelith::sandbox::proxy"); }

// A refusal a client can repeat as fast as it connects: one line each within the listener's
// budget.
template <class... Args>
void log_refusal(log::LineBudget& budget, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                 Args&&... args) {
  uint64_t left_out = 0;
  if (!logger()->should_log(level) || !budget.take(left_out)) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  if (left_out) line += fmt::format(" ({} more such lines left out)", left_out);
  logger()->log(level, "{}", line);
}

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && istarts_with(a, b); }

std::string normalise_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return utf8::to_lower(utf8::to_valid(host));
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// ----- one client connection -------------------------------------------------------------------

// Everything a handshake may be waiting on, so that the deadline can cut it short.
struct Connection {
  explicit Connection(tcp::socket socket)
      : client(std::move(socket)), upstream(client.get_executor()), resolver(client.get_executor()),
        deadline(client.get_executor()) {}
  tcp::socket client;
  tcp::socket upstream;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  bool timed_out = false;
  std::shared_ptr<net::ConnectionGate::Ticket> ticket;  // its place among the listener's clients
  std::shared_ptr<log::LineBudget> refusals;            // the listener's, for its refusals' lines
};

// A handshake's failure: the text the connection task logs.
struct Failure {
  std::string text;
};

// The client an authenticated handshake counts under, for the tunnels' cap: the session token it
// presented (as a digest).
std::string cap_client(std::string_view token) { return "token:" + sha256_hex(token); }

// Gives the connection its session's place, weighed as the tunnel it becomes; false when the
// session, or the proxy, holds all the descriptors it may.
bool take_session_place(Connection& c, std::string_view token) {
  return !c.ticket || c.ticket->authenticated(cap_client(token), kTunnelDescriptors);
}

awaitable<void> write_all(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
}

// The addresses of host:port, or the resolver's complaint.
awaitable<std::vector<tcp::endpoint>> resolve_upstream(Connection& c, const ProxyOptions& options,
                                                       const std::string& host, uint16_t port, std::string& error) {
  std::vector<tcp::endpoint> endpoints;
  if (options.resolve) {
    endpoints = options.resolve(host, port, error);
    if (endpoints.empty() && error.empty()) error = "no address found";
    co_return endpoints;
  }
  error_code ec;
  auto results = co_await c.resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    error = ec.message();
    co_return endpoints;
  }
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (endpoints.empty()) error = "no address found";
  co_return endpoints;
}

// What becomes of a client's destination: refused (as a host outside the allow list), failed to
// resolve or connect (the error), or connected.
struct Admission {
  bool refused = false;
  std::optional<std::string> error;
};

// Connects the upstream socket to the first address that answers.
awaitable<std::optional<std::string>> connect_endpoints(Connection& c, const std::vector<tcp::endpoint>& endpoints) {
  error_code ec;
  co_await asio::async_connect(c.upstream, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return ec.message();
  c.upstream.set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

// The host's name passes the allow list (or names this machine, whose ports the session's list
// decides), its addresses are resolved and filtered, and the upstream connection is made.
awaitable<Admission> admit_and_connect(Connection& c, const ProxyOptions& options, const SessionTable& table,
                                       const SessionProxyData& session, const std::string& host, uint16_t port) {
  Admission out;
  std::vector<tcp::endpoint> resolved;
  LocalDomainTarget local_domain;
  if (is_local_domain(host)) {
    std::shared_lock lock(table.mutex);
    local_domain = table.local_domain;
  } else {
    // A name of this machine's own is refused at an unlisted port before anything is resolved.
    const auto& listed = session.loopback_ports;
    const bool host_local = names_host_local(host);
    if (host_local ? std::find(listed.begin(), listed.end(), port) == listed.end()
                   : !is_domain_allowed(host, session.allowed_domains)) {
      out.refused = true;
      co_return out;
    }
    std::string error;
    resolved = co_await resolve_upstream(c, options, host, port, error);
    if (resolved.empty()) {
      out.error = error;
      co_return out;
    }
  }
  const auto endpoints = admitted_endpoints(session, local_domain, host, port, std::move(resolved));
  if (endpoints.empty()) {
    out.refused = true;
    co_return out;
  }
  out.error = co_await connect_endpoints(c, endpoints);
  co_return out;
}

awaitable<void> send_socks5_reply(tcp::socket& s, uint8_t rep) {
  std::array<uint8_t, 10> reply{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_await asio::async_write(s, asio::buffer(reply), use_awaitable);
}

awaitable<void> send_http_error(tcp::socket& s, int status, std::string_view reason) {
  co_await write_all(s, http_error_response(status, reason));
}

template <size_t N>
awaitable<std::array<uint8_t, N>> read_exact(tcp::socket& s) {
  std::array<uint8_t, N> out{};
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  co_return out;
}

awaitable<std::string> read_bytes(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  if (n > 0) co_await asio::async_read(s, asio::buffer(out.data(), n), use_awaitable);
  co_return out;
}

// SOCKS5 with username/password (the user name is the token). Throws Failure or a system error.
awaitable<void> handle_socks5(Connection& c, const SessionTable& table, const ProxyOptions& options) {
  tcp::socket& s = c.client;
  auto greeting = co_await read_exact<2>(s);
  if (greeting[0] != 0x05) throw Failure{"Not SOCKS5"};
  std::string methods = co_await read_bytes(s, greeting[1]);
  if (methods.find('\x02') == std::string::npos) {
    std::array<uint8_t, 2> no{0x05, 0xFF};
    co_await asio::async_write(s, asio::buffer(no), use_awaitable);
    throw Failure{"Client doesn't support username/password auth"};
  }
  std::array<uint8_t, 2> choice{0x05, 0x02};
  co_await asio::async_write(s, asio::buffer(choice), use_awaitable);

  auto ver = co_await read_exact<1>(s);
  if (ver[0] != 0x01) throw Failure{"Bad auth version"};
  auto ulen = co_await read_exact<1>(s);
  std::string token = utf8::to_valid(co_await read_bytes(s, ulen[0]));
  auto plen = co_await read_exact<1>(s);
  co_await read_bytes(s, plen[0]);
  auto allowed = lookup_session(table, token);
  const bool placed = allowed && take_session_place(c, token);
  std::array<uint8_t, 2> auth{0x01, static_cast<uint8_t>(placed ? 0x00 : 0x01)};
  co_await asio::async_write(s, asio::buffer(auth), use_awaitable);
  if (!allowed) {
    log_refusal(*c.refusals, spdlog::level::warn, "Sandbox proxy: SOCKS5 auth rejected (token len={})", token.size());
    throw Failure{"Invalid auth token"};
  }
  if (!placed) throw Failure{"Too many tunnels for this session"};

  auto req = co_await read_exact<4>(s);
  if (req[0] != 0x05 || req[1] != 0x01) {
    co_await send_socks5_reply(s, 0x01);
    throw Failure{"Only CONNECT command supported"};
  }
  std::string host;
  uint16_t port = 0;
  auto read_port = [&]() -> awaitable<uint16_t> {
    auto p = co_await read_exact<2>(s);
    co_return static_cast<uint16_t>((p[0] << 8) | p[1]);
  };
  constexpr const char* kRawIp = "Raw IP connections not allowed; use domain names";
  switch (req[3]) {
    case 0x01: {
      auto a = co_await read_exact<4>(s);
      port = co_await read_port();
      if (a[0] != 127) {
        co_await send_socks5_reply(s, 0x08);
        throw Failure{kRawIp};
      }
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
      break;
    }
    case 0x04: {
      auto a = co_await read_exact<16>(s);
      port = co_await read_port();
      bool loopback = std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; }) && a[15] == 1;
      if (!loopback) {
        co_await send_socks5_reply(s, 0x08);
        throw Failure{kRawIp};
      }
      host = "::1";
      break;
    }
    case 0x03: {
      auto len = co_await read_exact<1>(s);
      host = utf8::to_valid(co_await read_bytes(s, len[0]));
      port = co_await read_port();
      break;
    }
    default:
      co_await send_socks5_reply(s, 0x08);
      throw Failure{"Unknown address type: " + std::to_string(req[3])};
  }
  logger()->debug("Sandbox proxy: SOCKS5 CONNECT to {}:{}", host, port);
  Admission admission = co_await admit_and_connect(c, options, table, *allowed, host, port);
  if (admission.refused) {
    log_refusal(*c.refusals, spdlog::level::info, "Sandbox proxy: blocked SOCKS5 connection to {}:{}", host, port);
    co_await send_socks5_reply(s, 0x02);
    throw Failure{"Domain not allowed: " + host};
  }
  if (auto& error = admission.error) {
    logger()->debug("Sandbox proxy: failed to connect to {}:{}: {}", host, port, *error);
    co_await send_socks5_reply(s, 0x04);
    throw Failure{"Failed to connect to " + host + ":" + std::to_string(port) + ": " + *error};
  }
  co_await send_socks5_reply(s, 0x00);
}

// Lines of the HTTP head, read through one buffer; what follows the head stays in the buffer.
class LineReader {
 public:
  explicit LineReader(tcp::socket& s) : s_(s) {}
  // The next line with its "\n" (without one at the end of the stream; empty there). The head in
  // all may not exceed kMaxHead: a client that never ends it would otherwise fill our memory.
  awaitable<std::string> line() {
    size_t scanned = 0;
    for (;;) {
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (head_ + nl + 1 > kMaxHead) throw Failure{"HTTP request head too large"};
        head_ += nl + 1;
        std::string out = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        co_return out;
      }
      scanned = buf_.size();
      if (head_ + buf_.size() > kMaxHead) throw Failure{"HTTP request head too large"};
      if (eof_) {
        co_return std::exchange(buf_, {});
      }
      char chunk[8192];
      error_code ec;
      size_t n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        throw boost::system::system_error(ec);
      }
      buf_.append(chunk, n);
    }
  }
  std::string take_rest() { return std::exchange(buf_, {}); }

 private:
  tcp::socket& s_;
  std::string buf_;
  size_t head_ = 0;  // the head's bytes handed out
  bool eof_ = false;
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    size_t b = line.find_first_not_of(kSpace);
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    size_t e = line.find_first_of(kSpace);
    out.push_back(line.substr(0, e));
    if (e == std::string_view::npos) break;
    line.remove_prefix(e);
  }
  return out;
}

awaitable<void> handle_http_connect(Connection& c, const SessionTable& table, const ProxyOptions& options) {
  tcp::socket& s = c.client;
  LineReader reader(s);
  std::string request_line = co_await reader.line();
  if (!utf8::is_valid(request_line)) throw Failure{"invalid UTF-8 in the request line"};
  auto w = words(request_line);
  if (w.size() < 3) {
    co_await send_http_error(s, 400, "Bad Request");
    throw Failure{"Malformed HTTP request line"};
  }
  std::string method(w[0]), target(w[1]), version(w[2]);
  bool tunnel = iequals(method, "CONNECT");
  std::string authority, forward_line;
  if (tunnel) {
    authority = target;
  } else {
    auto [auth, path] = parse_proxy_url(target);
    authority = auth;
    forward_line = method + " " + path + " " + version + "\r\n";
  }

  std::string token;
  std::vector<std::string> kept;
  for (;;) {
    std::string line = co_await reader.line();
    if (!utf8::is_valid(line)) throw Failure{"invalid UTF-8 in a header line"};
    std::string_view t = trim(line);
    if (t.empty()) break;  // the end of the head, or of the stream
    if (istarts_with(t, "proxy-authorization:")) {
      std::string_view value = trim(t.substr(20));
      if (value.size() > 6 && istarts_with(value, "basic ")) {
        try {
          std::string decoded = base64_decode(trim(value.substr(6)));
          token = decoded.substr(0, decoded.find(':'));
        } catch (const ProxyError&) {
          // Undecodable: the token stays as it was.
        }
      }
      continue;
    }
    if (istarts_with(t, "proxy-connection:")) continue;
    kept.push_back(std::move(line));
  }

  auto allowed = lookup_session(table, token);
  if (!allowed) {
    log_refusal(*c.refusals, spdlog::level::warn, "Sandbox proxy: HTTP {} to {} -- auth rejected (token len={})", method,
                utf8::to_valid(authority.substr(0, 256)), token.size());
    // The challenge: clients (git among them) send their credentials only once asked.
    co_await write_all(s, kProxyAuthRequired);
    throw Failure{"Invalid auth token"};
  }
  if (!take_session_place(c, token)) {
    co_await send_http_error(s, 503, "Service Unavailable");
    throw Failure{"Too many tunnels for this session"};
  }
  uint16_t default_port = tunnel || target.starts_with("https://") ? 443 : 80;
  auto [host, port] = parse_host_port(authority, default_port);
  logger()->debug("Sandbox proxy: HTTP {} {}:{}", method, host, port);
  Admission admission = co_await admit_and_connect(c, options, table, *allowed, host, port);
  if (admission.refused) {
    log_refusal(*c.refusals, spdlog::level::info, "Sandbox proxy: blocked {} to {}:{}", method, host.substr(0, 256), port);
    co_await send_http_error(s, 403, "Forbidden");
    throw Failure{"Domain not allowed: " + host};
  }
  if (auto& error = admission.error) {
    logger()->debug("Sandbox proxy: failed to connect to {}:{}: {}", host, port, *error);
    co_await send_http_error(s, 502, "Bad Gateway");
    throw Failure{"Failed to connect to " + host + ":" + std::to_string(port) + ": " + *error};
  }
  if (tunnel) {
    // Bytes the client sent early are not forwarded: it must wait for the answer.
    co_await write_all(s, kConnectEstablished);
    co_return;
  }
  std::string head = forward_line;
  for (const auto& line : kept) head += line;
  head += "\r\n";
  head += reader.take_rest();
  co_await write_all(c.upstream, head);
}

// ----- the relay -------------------------------------------------------------------------------

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer trips; the default size works too
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// The two sockets of one relay, owned here once the handshake hands them over.
struct RelayFds {
  int a = -1, b = -1;
  std::shared_ptr<net::ConnectionGate::Ticket> ticket;  // the tunnel's place, held while it runs
  std::atomic<int> running{2};
  std::atomic<bool> failed{false};
  ~RelayFds() {
    ::close(a);
    ::close(b);
  }
};

// One direction on a thread of its own, moved by the kernel through a pipe (no copy through our
// memory, no trip through the event loop: as fast as a relay gets). Ends at the end of `from`
// (after shutting down `to` for writing) or at the first error, which ends the other direction
// too. SIGPIPE, which splice into a closed socket raises, stays blocked on this thread and is
// dropped with it.
void pump(const std::shared_ptr<RelayFds>& r, bool forward) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const int from = forward ? r->a : r->b, to = forward ? r->b : r->a;
  bool ok = false;
  try {
    Pipe pipe;
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
      ssize_t n = ::splice(from, nullptr, pipe.fds[1], nullptr, kChunk, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        ok = true;
        break;
      }
      if (n < 0) break;
      while (n > 0) {
        ssize_t w = ::splice(pipe.fds[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        n -= w;
      }
      if (n > 0) break;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok && !r->failed.exchange(true)) {
    // Wakes the other direction out of its wait.
    ::shutdown(r->a, SHUT_RDWR);
    ::shutdown(r->b, SHUT_RDWR);
  }
}

void start_relay(tcp::socket client, tcp::socket upstream, std::shared_ptr<net::ConnectionGate::Ticket> ticket) {
  auto r = std::make_shared<RelayFds>();
  r->ticket = std::move(ticket);
  error_code ec;
  client.non_blocking(false, ec);
  upstream.non_blocking(false, ec);
  r->a = client.release(ec);
  r->b = upstream.release(ec);
  if (r->a < 0 || r->b < 0) return;
  try {
    std::thread([r] { pump(r, true); }).detach();
    std::thread([r] { pump(r, false); }).detach();
  } catch (const std::system_error&) {
    // No thread: the relay cannot run; both connections close with `r`.
    ::shutdown(r->a, SHUT_RDWR);
    ::shutdown(r->b, SHUT_RDWR);
  }
}

awaitable<void> handle_client(tcp::socket socket, std::shared_ptr<SessionTable> table, ProxyOptions options,
                              std::shared_ptr<net::ConnectionGate> gate, std::shared_ptr<log::LineBudget> refusals) {
  auto c = std::make_shared<Connection>(std::move(socket));
  c->refusals = std::move(refusals);
  {
    error_code ignored;
    auto peer = c->client.remote_endpoint(ignored);
    c->ticket = gate->admit(ignored ? std::string() : peer.address().to_string(),
                            // No executor held: a tunnel keeps the place past the handshake, in
                            // threads that may outlive the proxy's io_context.
                            // The connection moves into the posted handler, so that its last
                            // reference never goes under the gate's lock.
                            [weak = std::weak_ptr<Connection>(c)] {
                              auto held = weak.lock();
                              if (!held) return;
                              auto exec = held->client.get_executor();
                              asio::post(exec, [conn = std::move(held)] {
                                error_code e;
                                conn->client.close(e);
                                conn->upstream.close(e);
                                conn->resolver.cancel();
                              });
                            });
    if (!c->ticket) {
      logger()->debug("Sandbox proxy connection refused: every place is held by a tunnel");
      co_return;
    }
  }
  uint8_t first = 0;
  error_code ec;
  co_await c->client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                   asio::redirect_error(use_awaitable, ec));
  if (ec && ec != asio::error::eof) {
    logger()->debug("Sandbox proxy client error: {}", ec.message());
    co_return;
  }
  // The handshake has its limit from here: resolution and the upstream connection included.
  c->deadline.expires_after(options.handshake_limit);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](const error_code& e) {
    auto conn = weak.lock();
    if (e || !conn) return;
    conn->timed_out = true;
    // Closed, not cancelled: a cancel ends only the read pending now, and a client that keeps
    // sending would go on past the limit.
    error_code ignored;
    conn->client.close(ignored);
    conn->upstream.close(ignored);
    conn->resolver.cancel();
  });
  std::string error;
  try {
    if (!ec && first == 0x05) {
      co_await handle_socks5(*c, *table, options);
    } else {
      co_await handle_http_connect(*c, *table, options);
    }
  } catch (const Failure& f) {
    error = f.text;
  } catch (const boost::system::system_error& e) {
    error = e.code().message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  c->deadline.cancel();
  if (c->timed_out) error = "deadline has elapsed";
  if (!error.empty()) {
    logger()->debug("Sandbox proxy client error: {}", error);
    error_code ignored;
    c->client.close(ignored);
    c->upstream.close(ignored);
    co_return;
  }
  start_relay(std::move(c->client), std::move(c->upstream), std::move(c->ticket));
}

}  // namespace

// ----- the listener ----------------------------------------------------------------------------

struct SharedSandboxProxy::Listener {
  Listener(asio::io_context& io, net::ConnectionCaps caps)
      : io(io), acceptor(asio::make_strand(io)), gate(std::make_shared<net::ConnectionGate>(caps)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<net::ConnectionGate> gate;
  std::shared_ptr<log::LineBudget> refusals = std::make_shared<log::LineBudget>(20, std::chrono::seconds(60));
  uint16_t port = 0;
};

namespace {

// In descriptors: the proxy's share of what the program's reserve leaves, of which one session
// holds at most half.
net::ConnectionCaps default_caps() {
  const size_t total = std::max(file_limit::listener_connection_cap(), 2 * kTunnelDescriptors);
  return net::ConnectionCaps{.per_peer = total, .per_client = total / 2, .total = total};
}

awaitable<void> accept_loop(std::shared_ptr<SharedSandboxProxy::Listener> listener, std::shared_ptr<SessionTable> table,
                            ProxyOptions options) {
  auto& io = listener->io;
  net::AcceptBackoff backoff(logger(), "Sandbox proxy");
  asio::steady_timer pause(listener->acceptor.get_executor());
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await listener->acceptor.async_accept(asio::make_strand(io),
                                                                    asio::redirect_error(use_awaitable, ec));
    if (!listener->acceptor.is_open()) break;
    if (ec) {
      pause.expires_after(backoff.failed(ec));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    backoff.succeeded();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_client(std::move(socket), table, options, listener->gate, listener->refusals), asio::detached);
  }
  logger()->info("Sandbox proxy on port {} shutting down", listener->port);
}

}  // namespace

SharedSandboxProxy::SharedSandboxProxy() = default;
SharedSandboxProxy::SharedSandboxProxy(ProxyOptions options) : options_(std::move(options)) {}

SharedSandboxProxy::~SharedSandboxProxy() {
  if (!listener_) return;
  // The acceptor belongs to its strand: close it there, which ends the accept loop.
  auto listener = listener_;
  // Closed rather than cancelled: the accept loop may not have begun its first wait yet.
  asio::post(listener->acceptor.get_executor(), [listener] {
    error_code ignored;
    listener->acceptor.close(ignored);
  });
}

uint16_t SharedSandboxProxy::start(asio::io_context& io) {
  if (listener_) return port_;
  auto listener = std::make_shared<Listener>(io, options_.caps.value_or(default_caps()));
  error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(at.protocol(), ec);
  if (!ec) listener->acceptor.bind(at, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ProxyError("Failed to bind sandbox proxy: " + ec.message());
  tcp::endpoint bound = listener->acceptor.local_endpoint(ec);
  if (ec) throw ProxyError("Failed to get proxy address: " + ec.message());
  listener->port = bound.port();
  port_ = bound.port();
  listener_ = listener;
  logger()->info("Sandbox proxy listening on 127.0.0.1:{}", port_);
  asio::co_spawn(listener->acceptor.get_executor(), accept_loop(listener, table_, options_), asio::detached);
  return port_;
}

std::string SharedSandboxProxy::add_session(const std::string& key, std::vector<std::string> allowed_domains,
                                            std::vector<uint16_t> loopback_ports, std::optional<uint16_t> session_port) {
  std::string token = new_uuid_v4();
  std::unique_lock lock(table_->mutex);
  table_->sessions[key] = SessionProxyData{std::move(allowed_domains), token, std::move(loopback_ports), session_port};
  return token;
}

void SharedSandboxProxy::set_local_domains(LocalDomainTarget target) {
  std::unique_lock lock(table_->mutex);
  table_->local_domain = std::move(target);
}

void SharedSandboxProxy::remove_session(const std::string& key) {
  std::unique_lock lock(table_->mutex);
  table_->sessions.erase(key);
}

// ----- rules and parsing -----------------------------------------------------------------------

std::optional<std::vector<std::string>> lookup_token(const SessionTable& table, std::string_view token) {
  auto session = lookup_session(table, token);
  if (!session) return std::nullopt;
  return std::move(session->allowed_domains);
}

std::optional<SessionProxyData> lookup_session(const SessionTable& table, std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::shared_lock lock(table.mutex);
  for (const auto& [key, data] : table.sessions)
    if (data.token == token) return data;
  return std::nullopt;
}

bool is_host_local_address(const asio::ip::address& address) {
  auto local_v4 = [](const asio::ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254);
  };
  if (address.is_v4()) return local_v4(address.to_v4());
  const asio::ip::address_v6 a = address.to_v6();
  if (a.is_loopback() || a.is_unspecified() || a.is_link_local()) return true;
  if (a.is_v4_mapped()) return local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  // The embedded form ::a.b.c.d and the NAT64 prefix 64:ff9b::/96 carry an IPv4 address too.
  const auto b = a.to_bytes();
  const bool embedded = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (embedded || nat64) return local_v4(asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
  return false;
}

bool names_host_local(std::string_view host) {
  std::string h = normalise_host(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  error_code ec;
  const auto address = asio::ip::make_address(h, ec);
  return !ec && is_host_local_address(address);
}

bool is_local_domain(std::string_view host) {
  const std::string h = normalise_host(host);
  return h.size() > kLocalDomainSuffix.size() + 1 && h.ends_with(kLocalDomainSuffix) &&
         h[h.size() - kLocalDomainSuffix.size() - 1] == '.';
}

std::vector<tcp::endpoint> admitted_endpoints(const SessionProxyData& session, const LocalDomainTarget& local_domain,
                                              const std::string& host, uint16_t port,
                                              std::vector<tcp::endpoint> resolved) {
  if (is_local_domain(host)) {
    if (!local_domain || !session.session_port) return {};
    auto target = local_domain(normalise_host(host), *session.session_port);
    if (!target) return {};
    return {*target};
  }
  (void)port;  // each address is judged at the port it would be reached at
  const auto& listed = session.loopback_ports;
  std::erase_if(resolved, [&](const tcp::endpoint& e) {
    return is_host_local_address(e.address()) && std::find(listed.begin(), listed.end(), e.port()) == listed.end();
  });
  return resolved;
}

bool is_domain_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  const std::string h = normalise_host(host);
  for (const auto& pattern : patterns) {
    const std::string p = normalise_host(pattern);
    if (h == p) return true;
    if (h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.') return true;
  }
  return false;
}

bool is_loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string base64_decode(std::string_view text) {
  std::string clean;
  for (char ch : text)
    if (kSpace.find(ch) == std::string_view::npos) clean.push_back(ch);
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < clean.size(); i += 4) {
    size_t n = std::min<size_t>(4, clean.size() - i);
    int v[4] = {0, 0, 0, 0};
    bool pad3 = false, pad4 = false;
    for (size_t k = 0; k < n; ++k) {
      char ch = clean[i + k];
      if (ch == '=') {
        if (k == 2) pad3 = true;
        if (k == 3) pad4 = true;
        continue;  // "=" in the first two places counts as 0
      }
      v[k] = value(ch);
      if (v[k] < 0) throw ProxyError("Invalid base64 character");
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (n >= 3 && !pad3) {
      out.push_back(static_cast<char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF));
      if (n == 4 && !pad4) out.push_back(static_cast<char>(((v[2] << 6) | v[3]) & 0xFF));
    }
  }
  if (!utf8::is_valid(out)) throw ProxyError("invalid utf-8 sequence");
  return out;
}

std::pair<std::string, uint16_t> parse_host_port(std::string_view target, uint16_t default_port) {
  size_t close = target.find(']');
  if (close != std::string_view::npos) {
    // "[host]:port"; a "]" at the very start gives an empty host, which no rule admits.
    std::string host = close >= 1 ? std::string(target.substr(1, close - 1)) : std::string();
    uint16_t port = default_port;
    if (close + 1 < target.size() && target[close + 1] == ':')
      port = parse_port(target.substr(close + 2)).value_or(default_port);
    return {host, port};
  }
  size_t colon = target.rfind(':');
  if (colon != std::string_view::npos)
    return {std::string(target.substr(0, colon)), parse_port(target.substr(colon + 1)).value_or(default_port)};
  return {std::string(target), default_port};
}

std::pair<std::string, std::string> parse_proxy_url(std::string_view url) {
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
  }
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

std::string http_error_response(int status, std::string_view reason, std::string_view extra_headers) {
  std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + body + "\r\n" + std::string(extra_headers) +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

const std::string kProxyAuthRequired =
    http_error_response(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"vornelith\"\r\n");

}  // namespace vornelith::sandbox::proxy

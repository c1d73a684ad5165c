#pragma once
// The shared egress proxy of sandboxed agents: one loopback listener for every sandboxed session,
// a table giving each session a token and its allowed hosts, and per client connection a SOCKS5
// or HTTP handshake that names the session by its token, checks the host, connects upstream and
// then relays bytes both ways.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/connection_gate.hpp"

namespace vornelith::sandbox::proxy {

using tcp = boost::asio::ip::tcp;

struct SessionProxyData {
  std::vector<std::string> allowed_domains;
  std::string token;
};

// The session table, shared by the proxy object, its listener and every connection.
struct SessionTable {
  mutable std::shared_mutex mutex;
  std::map<std::string, SessionProxyData> sessions;  // by terminal key
};

// Resolves a host and port to the addresses to try in order; fills `error` on failure.
using Resolver = std::function<std::vector<tcp::endpoint>(const std::string& host, uint16_t port, std::string& error)>;

struct ProxyOptions {
  Resolver resolve;                                     // empty: the system's resolver
  std::chrono::milliseconds handshake_limit{5000};      // from the first byte to the answer
  // What clients may hold: connections before their handshake is authenticated (the sandboxes'
  // bridges cap each sandbox's share), tunnels per session token after it, and all in all.
  // Empty: a share of the program's open-file limit (file_limit.hpp), 256 tunnels per session.
  std::optional<net::ConnectionCaps> caps;
};

class ProxyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedSandboxProxy {
 public:
  SharedSandboxProxy();
  explicit SharedSandboxProxy(ProxyOptions options);
  // Stops the listener; relays already open go on.
  ~SharedSandboxProxy();
  SharedSandboxProxy(const SharedSandboxProxy&) = delete;
  SharedSandboxProxy& operator=(const SharedSandboxProxy&) = delete;

  // Starts listening on 127.0.0.1 at a port the system picks, once; later calls return that port.
  // Throws ProxyError "Failed to bind sandbox proxy: ..." or "Failed to get proxy address: ...";
  // a failed start keeps nothing, so the next call tries again.
  uint16_t start(boost::asio::io_context& io);
  // Registers (or re-registers, replacing the old token) the key; returns its new token.
  std::string add_session(const std::string& key, std::vector<std::string> allowed_domains);
  void remove_session(const std::string& key);
  uint16_t port() const { return port_; }
  const std::shared_ptr<SessionTable>& table() const { return table_; }

  struct Listener;  // the accepting socket and its task

 private:
  ProxyOptions options_;
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  std::shared_ptr<Listener> listener_;  // present once listening: the shutdown handle
  uint16_t port_ = 0;
};

// The allow-list of a client presenting `token`: the entry with that token; for an empty token the
// union of every entry's list while any is registered. Nothing: refuse as not authenticated.
std::optional<std::vector<std::string>> lookup_token(const SessionTable& table, std::string_view token);
// The host equals a pattern or ends in "." and the pattern (trailing dots dropped, lowercased).
bool is_domain_allowed(std::string_view host, const std::vector<std::string>& patterns);
// Exactly "localhost", "127.0.0.1" or "::1".
bool is_loopback(std::string_view host);

// Standard base64 with the proxy's leniencies; the result must be UTF-8. Throws ProxyError.
std::string base64_decode(std::string_view text);
// "host:port", "[v6]:port" or "host"; a port that is no number in 0..65535 gives `default_port`.
std::pair<std::string, uint16_t> parse_host_port(std::string_view target, uint16_t default_port);
// "http://host:port/path" -> ("host:port", "/path"); no path gives "/".
std::pair<std::string, std::string> parse_proxy_url(std::string_view url);

// The bytes of the HTTP error answer for a status and reason.
std::string http_error_response(int status, std::string_view reason);
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace vornelith::sandbox::proxy

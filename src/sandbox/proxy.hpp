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
  // The host's loopback (and link-local, and unspecified) addresses are reached at these ports
  // only: the tool server's, the session's development server's, the ones the settings list.
  std::vector<uint16_t> loopback_ports;
  // The session's development server port: its own local domain routes there.
  std::optional<uint16_t> session_port;
};

// Where a name under the local domains is served for a session: the local domains' proxy when
// the name's route leads to `session_port`, else none.
using LocalDomainTarget = std::function<std::optional<tcp::endpoint>(const std::string& host, uint16_t session_port)>;

// The session table, shared by the proxy object, its listener and every connection.
struct SessionTable {
  mutable std::shared_mutex mutex;
  std::map<std::string, SessionProxyData> sessions;  // by terminal key
  LocalDomainTarget local_domain;                     // empty: every local domain refused
};

// Resolves a host and port to the addresses to try in order; fills `error` on failure.
using Resolver = std::function<std::vector<tcp::endpoint>(const std::string& host, uint16_t port, std::string& error)>;

struct ProxyOptions {
  Resolver resolve;                                     // empty: the system's resolver
  // From the first byte to the answer: the connection is closed then, whatever the client sends.
  std::chrono::milliseconds handshake_limit{5000};
  // What clients may hold, in descriptors (a handshake one, a tunnel kTunnelDescriptors):
  // connections before their handshake is authenticated (the sandboxes' bridges cap each
  // sandbox's share), tunnels per session token after it, and all in all. Empty: the proxy's
  // share of the program's open-file limit (file_limit.hpp), half of it per session.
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
  std::string add_session(const std::string& key, std::vector<std::string> allowed_domains,
                          std::vector<uint16_t> loopback_ports = {}, std::optional<uint16_t> session_port = {});
  // How the sessions' own local domains are reached (start-up sets it once the local domains run).
  void set_local_domains(LocalDomainTarget target);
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

// The allow-list of a client presenting `token`: the entry with that token. Nothing (an empty or
// unknown token among them): refuse as not authenticated.
std::optional<std::vector<std::string>> lookup_token(const SessionTable& table, std::string_view token);
// The entry of a client presenting `token`, as lookup_token finds it.
std::optional<SessionProxyData> lookup_session(const SessionTable& table, std::string_view token);
// An address of this machine's own or of its link: 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, ::1,
// ::, fe80::/10, and those IPv4 addresses mapped into or embedded in IPv6.
bool is_host_local_address(const boost::asio::ip::address& address);
// The text names such an address in any of its raw spellings ("[::ffff:127.0.0.1]", "0.0.0.0"),
// or is "localhost" or a name under it (any letter case, trailing dots dropped).
bool names_host_local(std::string_view host);
// The name lies under the local domains' top-level name.
bool is_local_domain(std::string_view host);
// The host equals a pattern or ends in "." and the pattern (trailing dots dropped, lowercased).
bool is_domain_allowed(std::string_view host, const std::vector<std::string>& patterns);
// Exactly "localhost", "127.0.0.1" or "::1".
bool is_loopback(std::string_view host);
// Whether a client of `session` may reach host:port, and where: the addresses to connect to, the
// host-local ones kept only at the session's loopback ports; a name under the local domains only
// when it is the session's own (then the local domains' proxy). Empty: refused.
std::vector<tcp::endpoint> admitted_endpoints(const SessionProxyData& session, const LocalDomainTarget& local_domain,
                                              const std::string& host, uint16_t port,
                                              std::vector<tcp::endpoint> resolved);

// Standard base64 with the proxy's leniencies; the result must be UTF-8. Throws ProxyError.
std::string base64_decode(std::string_view text);
// "host:port", "[v6]:port" or "host"; a port that is no number in 0..65535 gives `default_port`.
std::pair<std::string, uint16_t> parse_host_port(std::string_view target, uint16_t default_port);
// "http://host:port/path" -> ("host:port", "/path"); no path gives "/".
std::pair<std::string, std::string> parse_proxy_url(std::string_view url);

// The descriptors a tunnel holds: its two sockets and the two pipes of its relay's directions,
// and one more for the resolver's while it is made.
inline constexpr size_t kTunnelDescriptors = 7;
// The most an HTTP request head may take, its request line included.
inline constexpr size_t kMaxHead = 64 * 1024;

// The bytes of the HTTP error answer for a status and reason; `extra_headers` are whole lines.
std::string http_error_response(int status, std::string_view reason, std::string_view extra_headers = {});
// The answer to a client without a registered session's token: 407 with a Basic challenge.
extern const std::string kProxyAuthRequired;
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace vornelith::sandbox::proxy

#pragma once
// The local DNS server: answers names under the development-domain suffix on 127.0.0.1 (UDP and
// TCP), from a small route table of subdomain -> IP address, and with 127.0.0.1 for every other
// name under the suffix, so a host resolves before its route exists. Names outside the suffix get
// NXDOMAIN. Routes change at any time, before or after start; the serving tasks see the next
// question. Dropping the server closes both sockets (returning once they are closed).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/connection_gate.hpp"

namespace vornelith::runtime {
class Runtime;
}

namespace vornelith::local_domains {

inline constexpr uint16_t kDnsPort = 5453;
inline constexpr const char* kDnsServiceName = "The Vornelith DNS server";

// Lower-cased subdomain ("feature-x", "@" for the bare suffix, "*.parent" for a wildcard) -> IP
// address text.
struct DnsRoutes {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::string> routes;
};

class DnsSockets;

class DnsServer {
 public:
  // Only tests give another port.
  explicit DnsServer(uint16_t port = kDnsPort);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Binds UDP then TCP on 127.0.0.1 and serves on `io`. A UDP port held by a leftover instance of
  // this program is freed and bound once more. Throws the environmental Error carrying the port
  // guard's conflict sentence when either port stays taken (nothing stays bound then). A started
  // server returns at once.
  void start(boost::asio::io_context& io);
  // The same on the runtime's io_context, which the server then keeps alive: its sockets are
  // closed on that context whenever the server's last holder lets go.
  void start(const std::shared_ptr<runtime::Runtime>& runtime);
  bool running() const;
  // What a TCP client may hold: each message (and the wait for it) within `message_limit`, the
  // connections `caps` (10 s and a share of the open-file limit; tests lower them). Set before
  // `start`.
  void set_client_limits(std::chrono::milliseconds message_limit, net::ConnectionCaps caps);
  // The UDP port bound (tests start on port 0).
  uint16_t port() const;

  void add_route(std::string_view subdomain, std::string address);
  // A missing entry is no error.
  void remove_route(std::string_view subdomain);
  std::optional<std::string> route(std::string_view subdomain) const;

  // Answers one DNS message (both transports call this): nothing (empty) for a message that is an
  // answer itself (QR set: answering it would let two servers bounce one between them), NOTIMP
  // for an opcode other than QUERY. Throws internal Error "Failed to parse DNS query: {}" for
  // bytes that do not decode, and "Failed to encode DNS response: {}" (or the BADVERS variant)
  // when the answer cannot be encoded.
  static std::string handle_query(const DnsRoutes& routes, std::string_view request);

 private:
  uint16_t port_;
  std::shared_ptr<DnsRoutes> routes_ = std::make_shared<DnsRoutes>();
  std::chrono::milliseconds message_limit_{10'000};
  std::optional<net::ConnectionCaps> caps_;
  std::shared_ptr<DnsSockets> sockets_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace vornelith::local_domains

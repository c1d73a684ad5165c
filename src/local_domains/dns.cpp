#include "local_domains/dns.hpp"

#include <array>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/log_budget.hpp"
#include "common/port_guard.hpp"
#include "common/runtime.hpp"
#include "common/client_deadline.hpp"
#include "common/connection_gate.hpp"
#include "common/file_limit.hpp"
#include "common/tcp_listener.hpp"
#include "common/utf8.hpp"
#include "local_domains/dns_message.hpp"
#include "local_domains/local_domain.hpp"

namespace vornelith::local_domains {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

auto logger() { return log::get("vornelith::dns"); }

// What a client can make the server say again and again (read errors, queries that do not
// parse): one line each within the server's budget.
using Warnings = std::shared_ptr<log::LineBudget>;

template <class... Args>
void warn_within_budget(log::LineBudget& budget, fmt::format_string<Args...> format, Args&&... args) {
  uint64_t left_out = 0;
  if (!budget.take(left_out)) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  if (left_out) line += fmt::format(" ({} more such lines left out)", left_out);
  logger()->warn("{}", line);
}

constexpr size_t kUdpBuffer = 512;
constexpr uint32_t kTtl = 300;
constexpr uint16_t kMinPayload = 512;
constexpr size_t kMaxTcpResponse = 65535;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> lookup(const DnsRoutes& table, const std::string& key) {
  auto it = table.routes.find(key);
  if (it == table.routes.end()) return std::nullopt;
  return it->second;
}

bool quiet_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe;
}

}  // namespace

namespace {

net::ConnectionCaps dns_caps() {
  const size_t total = file_limit::listener_connection_cap();
  return net::ConnectionCaps{.per_peer = std::min<size_t>(32, total), .per_client = total, .total = total};
}

}  // namespace

// Both sockets of a started server, on one strand; closing them ends both loops.
class DnsSockets : public std::enable_shared_from_this<DnsSockets> {
 public:
  DnsSockets(asio::io_context& io, udp::socket udp, std::shared_ptr<net::TcpListener> tcp, Warnings warnings)
      : io_(io), strand_(asio::make_strand(io)), udp_(std::move(udp)), tcp_(std::move(tcp)), warnings_(std::move(warnings)) {}

  void run(std::shared_ptr<DnsRoutes> routes) {
    asio::co_spawn(strand_, udp_loop(shared_from_this(), routes), asio::detached);
    tcp_->accept();
  }

  // Each accepted connection in a task of its own, in its place among the listener's clients.
  static void serve_connection(tcp::socket socket, std::shared_ptr<DnsRoutes> routes,
                               const std::shared_ptr<net::ConnectionGate>& gate, std::chrono::milliseconds limit,
                               Warnings warnings) {
    auto executor = socket.get_executor();
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    auto end = std::make_shared<net::ConnectionEnd>();
    auto ticket = gate->admit(ec ? std::string() : peer.address().to_string(), net::close_on(executor, end));
    if (!ticket) return;
    asio::co_spawn(executor,
                   connection(std::move(socket), std::move(routes), std::move(end), std::move(ticket), limit,
                              std::move(warnings)),
                   asio::detached);
  }

  void close() {
    tcp_->close();
    std::promise<void> done;
    auto closed = done.get_future();
    asio::dispatch(strand_, [self = shared_from_this(), &done] {
      self->close_now();
      done.set_value();
    });
    while (closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (io_.stopped()) {
        close_now();
        return;
      }
    }
  }

 private:
  void close_now() {
    boost::system::error_code ec;
    if (udp_.is_open()) {
      logger()->info("DNS UDP server shutting down");
      udp_.close(ec);
    }
  }

  static asio::awaitable<void> udp_loop(std::shared_ptr<DnsSockets> self, std::shared_ptr<DnsRoutes> routes) {
    std::array<char, kUdpBuffer> buffer{};
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await self->udp_.async_receive_from(asio::buffer(buffer), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (!self->udp_.is_open()) co_return;
      // A datagram longer than the buffer arrives cut to it.
      if (ec && ec != asio::error::message_size) {
        warn_within_budget(*self->warnings_, "DNS UDP recv error: {}", ec.message());
        continue;
      }
      std::string answer;
      try {
        answer = DnsServer::handle_query(*routes, std::string_view(buffer.data(), n));
      } catch (const std::exception&) {
        continue;
      }
      if (answer.empty()) continue;
      co_await self->udp_.async_send_to(asio::buffer(answer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && self->udp_.is_open()) warn_within_budget(*self->warnings_, "Failed to send DNS UDP response: {}", ec.message());
    }
  }

  // Messages framed by a 2-byte big-endian length, until the client closes or an error; each
  // message, and the wait for it, has `limit` (a client holds nothing longer), and the server's
  // shutdown leaves it running.
  static asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<DnsRoutes> routes,
                                          std::shared_ptr<net::ConnectionEnd> end,
                                          std::shared_ptr<net::ConnectionGate::Ticket> ticket,
                                          std::chrono::milliseconds limit, Warnings warnings) {
    end->close = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    struct Forget {
      net::ConnectionEnd& end;
      ~Forget() { end.close = nullptr; }
    } forget{*end};
    net::ClientDeadline deadline(socket.get_executor(), end);
    for (;;) {
      boost::system::error_code ec;
      std::array<unsigned char, 2> prefix{};
      deadline.arm(limit);
      co_await asio::async_read(socket, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
      // A connection closed by its deadline, or to make room, ends quietly.
      if (ec) {
        if (!quiet_end(ec) && !deadline.expired() && socket.is_open()) warn_within_budget(*warnings, "DNS TCP read error: {}", ec.message());
        co_return;
      }
      size_t len = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
      if (len == 0) continue;
      std::string request(len, '\0');
      co_await asio::async_read(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!deadline.expired() && socket.is_open()) warn_within_budget(*warnings, "DNS TCP payload read error: {}", ec.message());
        co_return;
      }
      deadline.disarm();
      std::string answer;
      try {
        answer = DnsServer::handle_query(*routes, request);
      } catch (const Error& e) {
        warn_within_budget(*warnings, "Failed to handle DNS TCP query: {}", e.display());
        co_return;
      }
      if (answer.empty()) continue;  // an answer sent to us: dropped
      // Any query that arrived whole comes from a resolver: it is no flood's.
      ticket->authenticated("resolver");
      if (answer.size() > kMaxTcpResponse) {
        warn_within_budget(*warnings, "DNS TCP response too large: {} bytes", answer.size());
        co_return;
      }
      std::array<unsigned char, 2> out{static_cast<unsigned char>(answer.size() >> 8),
                                       static_cast<unsigned char>(answer.size() & 0xFF)};
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        warn_within_budget(*warnings, "DNS TCP length write error: {}", ec.message());
        co_return;
      }
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        warn_within_budget(*warnings, "DNS TCP response write error: {}", ec.message());
        co_return;
      }
    }
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket udp_;
  std::shared_ptr<net::TcpListener> tcp_;
  Warnings warnings_;
};

DnsServer::DnsServer(uint16_t port) : port_(port) {}

DnsServer::~DnsServer() {
  if (sockets_) sockets_->close();
}

bool DnsServer::running() const { return sockets_ != nullptr; }

uint16_t DnsServer::port() const { return port_; }

void DnsServer::start(const std::shared_ptr<runtime::Runtime>& runtime) {
  start(runtime->io());
  runtime_ = runtime;
}

void DnsServer::start(asio::io_context& io) {
  if (sockets_) return;
  const auto address = asio::ip::address_v4::loopback();
  auto bind_udp = [&](udp::socket& socket) {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(address, port_), ec);
    if (ec) socket.close(ec);
    return socket.is_open();
  };
  udp::socket udp(io);
  if (!bind_udp(udp)) {
    bool reaped = port_guard::try_reap_own_port_holder(port_, port_guard::PortProtocol::Udp);
    if (!reaped || !bind_udp(udp)) {
      boost::system::error_code ignored;
      udp.close(ignored);
      throw Error::environmental(port_guard::port_conflict_message(kDnsServiceName, port_, port_guard::PortProtocol::Udp));
    }
  }
  const uint16_t bound = udp.local_endpoint().port();
  auto warnings = std::make_shared<log::LineBudget>(20, std::chrono::seconds(60));
  auto listener = std::make_shared<net::TcpListener>(
      io, logger(), "DNS TCP", "DNS TCP server shutting down",
      [routes = routes_, gate = std::make_shared<net::ConnectionGate>(caps_.value_or(dns_caps())),
       limit = message_limit_, warnings](tcp::socket socket) {
        DnsSockets::serve_connection(std::move(socket), routes, gate, limit, warnings);
      });
  if (listener->bind(tcp::endpoint(address, bound))) {
    boost::system::error_code ignored;
    udp.close(ignored);
    throw Error::environmental(port_guard::port_conflict_message(kDnsServiceName, bound, port_guard::PortProtocol::Tcp));
  }
  port_ = bound;
  logger()->info("DNS server listening on 127.0.0.1:{} (udp/tcp)", bound);
  sockets_ = std::make_shared<DnsSockets>(io, std::move(udp), std::move(listener), std::move(warnings));
  sockets_->run(routes_);
}

void DnsServer::set_client_limits(std::chrono::milliseconds message_limit, net::ConnectionCaps caps) {
  message_limit_ = message_limit;
  caps_ = caps;
}

void DnsServer::add_route(std::string_view subdomain, std::string address) {
  {
    std::unique_lock lock(routes_->mutex);
    routes_->routes[lower_ascii(subdomain)] = address;
  }
  logger()->debug("Added DNS route: {} -> {}", subdomain, address);
}

void DnsServer::remove_route(std::string_view subdomain) {
  {
    std::unique_lock lock(routes_->mutex);
    routes_->routes.erase(lower_ascii(subdomain));
  }
  logger()->debug("Removed DNS route: {}", subdomain);
}

std::optional<std::string> DnsServer::route(std::string_view subdomain) const {
  std::shared_lock lock(routes_->mutex);
  return lookup(*routes_, lower_ascii(subdomain));
}

std::string DnsServer::handle_query(const DnsRoutes& routes, std::string_view request_bytes) {
  dns::Message request;
  try {
    request = dns::decode(request_bytes);
  } catch (const dns::DnsCodecError& e) {
    throw Error::internal(fmt::format("Failed to parse DNS query: {}", e.what()));
  }
  if (request.header.qr) return {};
  dns::Message response;
  response.header.id = request.header.id;
  response.header.qr = true;
  response.header.aa = true;
  response.header.rd = request.header.rd;
  response.header.rcode = dns::kRcodeNoError;
  if (request.header.opcode != dns::kOpcodeQuery) {
    response.header.opcode = request.header.opcode;
    response.header.rcode = dns::kRcodeNotImp;
    try {
      return dns::encode(response);
    } catch (const dns::DnsCodecError& e) {
      throw Error::internal(fmt::format("Failed to encode DNS NOTIMP response: {}", e.what()));
    }
  }
  if (request.edns) {
    dns::Edns edns;
    edns.udp_size = std::max(request.edns->udp_size, kMinPayload);
    response.edns = edns;
    if (request.edns->version != 0) {
      response.header.rcode = dns::kRcodeBadVers;
      response.questions = request.questions;
      try {
        return dns::encode(response);
      } catch (const dns::DnsCodecError& e) {
        throw Error::internal(fmt::format("Failed to encode DNS BADVERS response: {}", e.what()));
      }
    }
  }
  const std::string suffix(kLocalDomainSuffix);
  for (const auto& question : request.questions) {
    const std::string text = dns::name_to_text(question.name);
    std::string lower = lower_ascii(text);
    if (!lower.ends_with(suffix + ".") && !lower.ends_with(suffix)) {
      response.header.rcode = dns::kRcodeNxDomain;
      continue;
    }
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    std::string subdomain = lower.substr(0, lower.rfind(suffix));
    while (!subdomain.empty() && subdomain.back() == '.') subdomain.pop_back();
    std::optional<std::string> address;
    {
      std::shared_lock lock(routes.mutex);
      address = lookup(routes, subdomain.empty() ? "@" : subdomain);
      if (!address) {
        auto dot = subdomain.find('.');
        if (dot != std::string::npos) address = lookup(routes, "*." + subdomain.substr(dot + 1));
      }
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address.value_or("127.0.0.1"), ec);
    if (ec) ip = asio::ip::address_v4::loopback();
    dns::Name owner;
    try {
      owner = dns::name_from_text(text);
    } catch (const dns::DnsCodecError&) {
      owner = question.name;
    }
    if (question.qtype == dns::kTypeA && ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      response.answers.push_back({owner, dns::kTypeA, dns::kClassIn, kTtl, std::string(b.begin(), b.end())});
    } else if (question.qtype == dns::kTypeAaaa && ip.is_v6()) {
      auto b = ip.to_v6().to_bytes();
      response.answers.push_back({owner, dns::kTypeAaaa, dns::kClassIn, kTtl, std::string(b.begin(), b.end())});
    }
    response.questions.push_back(question);
    response.header.rcode = dns::kRcodeNoError;
  }
  try {
    return dns::encode(response);
  } catch (const dns::DnsCodecError& e) {
    throw Error::internal(fmt::format("Failed to encode DNS response: {}", e.what()));
  }
}

}  // namespace vornelith::local_domains

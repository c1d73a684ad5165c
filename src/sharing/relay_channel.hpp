#pragma once
// The WebSocket half of a relay link, in its own unit (relay_channel.cpp) over one stream type for
// both schemes (http::ByteStream): a WebSocket over each of TLS and plain TCP, compiled with the
// link, made one unit of over 2 GiB.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sharing/relay_link.hpp"

namespace vornelith::sharing {

// Set by the link, read by its channel: a read that fails after either ended the link, not the relay.
struct LinkFlags {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> timed_out{false};
};

class RelayChannel {
 public:
  using Executor = RelayLink::Executor;
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;

  virtual ~RelayChannel() = default;
  // TCP (and TLS) to one of `endpoints`, then the WebSocket handshake. Throws LinkError.
  virtual boost::asio::awaitable<void> open(const ParsedRelayUrl& url, const Endpoints& endpoints) = 0;
  virtual boost::asio::awaitable<RelayLink::Incoming> read(bool stop_on_control) = 0;
  virtual boost::asio::awaitable<void> write(const WsMessage& message) = 0;
  virtual boost::asio::awaitable<void> ping() = 0;
  // On the executor: closes the connection under every pending operation.
  virtual void close_now() = 0;
};

// Over TLS (`config.ca_file`, when set, the only certificate authority trusted) or plain TCP.
std::unique_ptr<RelayChannel> make_channel(RelayChannel::Executor executor, const LinkFlags& flags,
                                           const RelayConfig& config, bool tls);

}  // namespace vornelith::sharing

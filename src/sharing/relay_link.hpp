#pragma once
// One WebSocket connection to the sharing relay, on one of the runtime's single-threaded loops.
// Every operation runs on that loop's thread, so a reader and a writer coroutine may share it
// without a strand, and each completion runs on the thread that waited for it. Only wss:// is accepted
// (ws:// to a loopback address alone), with the certificate and the host name verified on every
// connect: the account token in Register and Join must never travel in clear.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "sharing/queue.hpp"
#include "sharing/relay_config.hpp"

namespace vornelith::sharing {

class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedRelayUrl {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
};
// Throws LinkError with the reason; `room` is appended as "?room=<code>".
ParsedRelayUrl parse_relay_url(std::string_view url, std::string_view room);

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  // A single-threaded loop's: the link's coroutines never run at once.
  using Executor = boost::asio::io_context::executor_type;

  struct Incoming {
    enum Kind { Text, Binary, Control, Close, End } kind = End;
    std::string data;
  };

  // Opens the room's connection (TCP, TLS when wss, the WebSocket handshake). Throws LinkError.
  // The link lives on `executor`, which the caller's coroutine runs on too.
  static boost::asio::awaitable<std::shared_ptr<RelayLink>> connect(Executor executor, RelayConfig config,
                                                                    std::string room);
  ~RelayLink();

  // The next message. A ping or pong ends the read as Control only when `stop_on_control` is set
  // (a reply is awaited); otherwise it is answered and skipped. Close: the relay sent a close
  // frame; End: the stream ended or broke. Cancelled (cancel()) reads return End.
  boost::asio::awaitable<Incoming> read(bool stop_on_control = false);
  // Throws LinkError on failure. With a `limit`, a write (or ping) that has not completed by then
  // ends the link (a relay that stopped reading holds a write for ever otherwise): it throws
  // LinkError "write timed out", and every other operation of the link ends as when the stream
  // breaks.
  boost::asio::awaitable<void> write(WsMessage message, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  boost::asio::awaitable<void> ping(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // From any thread: ends every pending and later operation of the link.
  void cancel();
  bool cancelled() const;
  // A write ran out of its limit (the link is ended, not cancelled).
  bool timed_out() const;
  Executor& executor() { return executor_; }

  struct Impl;

 private:
  explicit RelayLink(Executor executor);
  // The timer of one write's limit; `finish_limit` says whether it fired first.
  struct Limit;
  std::shared_ptr<Limit> start_limit(std::optional<std::chrono::milliseconds> limit);
  static bool finish_limit(const std::shared_ptr<Limit>& limit);
  // On the executor: closes the connection under every pending operation.
  void close_now();
  Executor executor_;
  std::unique_ptr<Impl> impl_;
};

// The next message within `limit`, controls included (a reply is awaited); nullopt when none came
// in time, after which the link is cancelled.
boost::asio::awaitable<std::optional<RelayLink::Incoming>> read_reply(std::shared_ptr<RelayLink> link,
                                                                      std::chrono::milliseconds limit);

}  // namespace vornelith::sharing

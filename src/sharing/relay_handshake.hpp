#pragma once
// The first exchange on a new relay link, shared by the host's Register and the guest's Join:
// connect, send the opening message, wait for the relay's first reply and parse it as JSON.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sharing/relay_link.hpp"
#include "sharing/types.hpp"

namespace vornelith::sharing {

// The link with its first reply. The link is cancelled when this goes away unless keep() took
// it, so a refusal read out of the reply drops the connection by itself.
class RelayFirstReply {
 public:
  explicit RelayFirstReply(std::shared_ptr<RelayLink> link) : link_(std::move(link)) {}
  RelayFirstReply(RelayFirstReply&&) noexcept = default;
  RelayFirstReply& operator=(RelayFirstReply&&) = delete;
  ~RelayFirstReply() {
    if (link_) link_->cancel();
  }

  // The reply's "type", or nullptr when it has none.
  const Json* type() const { return json.is_object() && json.contains("type") ? &json["type"] : nullptr; }
  std::shared_ptr<RelayLink> keep() { return std::move(link_); }

  Json json;

 private:
  std::shared_ptr<RelayLink> link_;
};

// Throws Error::internal with the text of each failure: "Failed to connect to relay: ...",
// `send_failure` + the write's reason, "Relay error: ..." (timed out or broken read),
// "Relay closed connection", "Expected text response from relay", "Invalid relay response: ...".
boost::asio::awaitable<RelayFirstReply> relay_first_reply(RelayLink::Executor executor, RelayConfig config,
                                                          std::string room, std::string opening,
                                                          std::string send_failure,
                                                          std::chrono::milliseconds limit);

}  // namespace vornelith::sharing

#include "sharing/relay_handshake.hpp"

#include <optional>

#include "common/error.hpp"

namespace vornelith::sharing {

namespace asio = boost::asio;

asio::awaitable<RelayFirstReply> relay_first_reply(RelayLink::Executor executor, RelayConfig config, std::string room,
                                                   std::string opening, std::string send_failure,
                                                   std::chrono::milliseconds limit) {
  std::shared_ptr<RelayLink> link;
  try {
    auto op = RelayLink::connect(executor, std::move(config), room);
    link = co_await std::move(op);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Failed to connect to relay: ") + e.what());
  }
  RelayFirstReply out(link);
  try {
    auto op = link->write(WsMessage{true, std::move(opening)});
    co_await std::move(op);
  } catch (const LinkError& e) {
    throw Error::internal(send_failure + e.what());
  }
  std::optional<RelayLink::Incoming> reply;
  try {
    auto op = read_reply(link, limit);
    reply = co_await std::move(op);
  } catch (const LinkError& e) {
    throw Error::internal(std::string("Relay error: ") + e.what());
  }
  if (!reply) throw Error::internal("Relay error: timed out");
  if (reply->kind == RelayLink::Incoming::End) throw Error::internal("Relay closed connection");
  if (reply->kind != RelayLink::Incoming::Text) throw Error::internal("Expected text response from relay");
  try {
    out.json = parse_json_text(reply->data);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("Invalid relay response: ") + e.what());
  }
  co_return std::move(out);
}

}  // namespace vornelith::sharing

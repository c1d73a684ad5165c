#pragma once
// The web remote's WebSocket on "/ws": authenticates the browser with the session token, makes
// it the current client (telling the previous one that it was displaced), runs its requests
// through the dispatcher on the blocking pool and forwards every event of the event channel.
//
// Messages are JSON text frames: {"type":"auth","token":...} first, answered
// {"type":"auth","status":"ok"} or {"type":"auth","status":"failed"} (then closed); requests
// {"id","command","params"} answered {"id","result"} or {"id","error"}, in any order; events
// {"event","payload"}.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/codec.hpp"
#include "common/connection_gate.hpp"

namespace vornelith::http {
class ByteStream;
}

namespace vornelith::web_remote {

struct ServerContext;

// The largest request an authenticated browser may send: an attachment of 50 MiB written as the
// JSON array of numbers the commands take is at most 200 MiB of text (four characters a byte).
// A larger request is read to its end, thrown away and answered with an error; the connection
// stays open.
inline constexpr size_t kRequestMessageMax = 256 * 1024 * 1024;

struct WsRequest {
  uint64_t id = 0;
  std::string command;
  codec::Json params;  // null when absent

  static constexpr std::string_view kRecordName = "WsRequest";
  static constexpr auto fields() {
    return codec::field_list(codec::field("id", &WsRequest::id), codec::field("command", &WsRequest::command),
                           codec::field("params", &WsRequest::params, codec::kDefault));
  }
};

// Reads one request frame: an object with "id", "command" and optional "params" (other keys
// ignored, a repeated key refused), or the array [id, command] / [id, command, params].
// Throws codec::DecodeError whose message carries the position.
WsRequest parse_ws_request(std::string_view text);

// From this size on a request frame is read by parse_ws_request_compact: the same request, but
// the params' "data", a list of numbers 0 to 255, comes as a JSON binary value (the bytes of an
// attachment, at one byte each), and a fault's message carries the JSON library's position.
inline constexpr size_t kCompactRequestFrom = 1024 * 1024;
WsRequest parse_ws_request_compact(std::string_view text);

// The id of a request from the first bytes of its frame (the top-level "id" of the object form,
// the first element of the array form), for answering a request too large to be read; none when
// those bytes do not show it.
std::optional<uint64_t> request_id_of_prefix(std::string_view prefix);

// Whether the first message is {"type":"auth","token":<the session token>} (other keys ignored).
bool auth_message_accepted(std::string_view text, std::string_view session_token);

// A refused handshake or authentication, as the WebSocket's logger warns of it: a client can repeat
// one as fast as it connects, so the lines share the server's budget (`handshake_log`).
void warn_handshake(ServerContext& ctx, std::string_view line);

// Takes over an upgraded "/ws" request of an HTTP connection, and its place among the server's
// connections (`ticket`, none in tests that drive the connection alone); runs until the
// connection ends.
void start_ws_connection(vornelith::http::ByteStream&& stream,
                         boost::beast::http::request<boost::beast::http::string_body>&& request,
                         std::shared_ptr<ServerContext> ctx, std::string peer,
                         std::shared_ptr<net::ConnectionGate::Ticket> ticket = nullptr);

}  // namespace vornelith::web_remote

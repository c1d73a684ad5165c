// The messages of the web remote's WebSocket, read apart from the connection (websocket.cpp).
#include "common/hash.hpp"
#include "web_remote/websocket.hpp"

namespace vornelith::web_remote {

using codec::Json;

WsRequest parse_ws_request(std::string_view text) {
  // Only the frame's own members are ever named in a message; the params are taken whole.
  codec::Document doc = codec::parse_json(text, {.position_depth = 1});
  Json& v = *doc.root;
  try {
    if (!v.is_array()) {
      // The params leave the document by move: they may be megabytes of terminal input or file
      // contents. Any value is a valid params, so nothing is lost for the messages.
      Json params;
      if (v.is_object()) {
        auto it = v.find("params");
        if (it != v.end()) params = std::move(*it);
      }
      WsRequest r = codec::decode<WsRequest>(v);
      r.params = std::move(params);
      return r;
    }
    if (v.size() < 2 || v.size() > 3)
      throw codec::DecodeError(
          "invalid length " + std::to_string(v.size()) + ", expected struct WsRequest with 3 elements", &v);
    WsRequest r;
    r.id = codec::decode<uint64_t>(v[0]);
    r.command = codec::decode<std::string>(v[1]);
    if (v.size() == 3) r.params = std::move(v[2]);
    return r;
  } catch (const codec::DecodeError& e) {
    throw codec::DecodeError(doc.with_position(e));
  }
}

bool auth_message_accepted(std::string_view text, std::string_view session_token) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return false;
  auto type = msg.find("type");
  auto token = msg.find("token");
  if (type == msg.end() || !type->is_string() || type->get_ref<const std::string&>() != "auth") return false;
  std::string given = token != msg.end() && token->is_string() ? token->get<std::string>() : std::string();
  return constant_time_equal(given, session_token);
}

}  // namespace vornelith::web_remote

// The web remote's WebSocket messages: the first message lets in exactly the session token, and
// a request frame (object or array form) either fails with a DecodeError or reads back the same
// from its object form, and reads alike as a large frame; the id read from any first part of a request frame is none or its own.

#include <string>
#include <string_view>

#include "common/codec.hpp"
#include "fuzz_support.hpp"
#include "web_remote/auth.hpp"
#include "web_remote/websocket.hpp"

using namespace vornelith;
using codec::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string token = web_remote::make_session_token("fuzz key", "user", "password");

  if (web_remote::auth_message_accepted(text, token))
    FUZZ_CHECK(text.find(token) != std::string_view::npos || text.find('\\') != std::string_view::npos,
               std::string(text));
  Json auth = {{"type", "auth"}, {"token", token}};
  FUZZ_CHECK(web_remote::auth_message_accepted(codec::dump(auth), token), codec::dump(auth));

  web_remote::WsRequest request;
  try {
    request = web_remote::parse_ws_request(text);
  } catch (const codec::DecodeError&) {
    return 0;
  }
  for (size_t cut : {size / 3, size / 2, size}) {
    const auto id = web_remote::request_id_of_prefix(text.substr(0, cut));
    FUZZ_CHECK(!id || *id == request.id, std::string(text.substr(0, cut)));
  }
  // The reading of large frames gives the same request, its "data" bytes aside.
  web_remote::WsRequest compact;
  try {
    compact = web_remote::parse_ws_request_compact(text);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "a request the strict parser reads is refused when large", std::string(text) + "\n" + e.what());
  }
  Json compact_params = compact.params;
  if (compact_params.is_object())
    if (auto data = compact_params.find("data"); data != compact_params.end() && data->is_binary()) {
      Json list = Json::array();
      for (uint8_t b : data->get_binary()) list.push_back(b);
      *data = std::move(list);
    }
  FUZZ_CHECK(compact.id == request.id && compact.command == request.command &&
                 fuzz::same_tree(compact_params, request.params),
             std::string(text));
  const std::string written = codec::to_json_text(request);
  web_remote::WsRequest back;
  try {
    back = web_remote::parse_ws_request(written);
  } catch (const codec::DecodeError& e) {
    fuzz::fail(__FILE__, __LINE__, "a request frame does not read back", written + "\n" + e.what());
  }
  FUZZ_CHECK(back.id == request.id && back.command == request.command && fuzz::same_tree(back.params, request.params),
             written + "\n" + codec::to_json_text(back));
  return 0;
}

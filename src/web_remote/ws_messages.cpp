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

namespace {

// Stops at the first value that decides: the object form's top-level "id", the array form's first
// element. A number counts only once the parser has gone past it: a number the prefix cuts off
// ("[12" of "[123,...") is no id.
struct IdFinder {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  int depth = 0;
  bool array_form = false;
  bool next_is_id = false;  // object form: the last top-level key was "id"
  bool first_element = true;
  std::optional<uint64_t> candidate;
  std::optional<uint64_t> id;

  // Any event after the candidate confirms it and ends the search.
  bool went_on() {
    if (!candidate) return true;
    id = candidate;
    return false;
  }
  // A value at depth 1 (whatever its kind) decides when it is in the id's place.
  bool value(std::optional<uint64_t> number) {
    if (!went_on()) return false;
    if (depth != 1) return true;
    const bool decisive = array_form ? first_element : next_is_id;
    first_element = false;
    next_is_id = false;
    if (!decisive) return true;
    candidate = number;
    return number.has_value();
  }
  bool null() { return value(std::nullopt); }
  bool boolean(bool) { return value(std::nullopt); }
  bool number_integer(number_integer_t v) {
    return value(v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t, const string_t&) { return value(std::nullopt); }
  bool string(string_t&) { return value(std::nullopt); }
  bool binary(binary_t&) { return value(std::nullopt); }
  bool open(bool is_array) {
    if (depth == 0) {
      array_form = is_array;
    } else if (!value(std::nullopt)) {
      return false;
    }
    ++depth;
    return true;
  }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool close() {
    if (!went_on()) return false;
    return --depth > 0;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (!went_on()) return false;
    if (depth == 1) next_is_id = k == "id";
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::optional<uint64_t> request_id_of_prefix(std::string_view prefix) {
  IdFinder finder;
  Json::sax_parse(prefix.begin(), prefix.end(), &finder, Json::input_format_t::json, false);
  return finder.id;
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

// The messages of the web remote's WebSocket, read apart from the connection (websocket.cpp).
#include "common/hash.hpp"
#include "web_remote/websocket.hpp"

#include <unordered_set>
#include <vector>

namespace vornelith::web_remote {

using codec::Json;

namespace {

// The frame's own members from its root value; the params leave by move.
WsRequest request_of(Json& v) {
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
}

// Builds the value tree of a large frame as the strict parser would, except that the params'
// "data", while it is a list of numbers 0 to 255, is kept as bytes (a JSON binary value): a value
// of 16 bytes for each byte of an attachment, in a list that grows by doubling, would cost more
// than ten times the attachment.
class CompactBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (collecting_ && stack_.size() == collect_depth_ && v <= 255) {
      bytes_.push_back(static_cast<uint8_t>(v));
      return true;
    }
    return put(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(size_t) {
    open(Json::object());
    keys_.emplace_back();
    return true;
  }
  bool start_array(size_t) {
    const bool data = is_params_data_place();
    if (!open(Json::array())) return false;
    if (data) {
      collecting_ = true;
      collect_depth_ = stack_.size();
      bytes_.clear();
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    return close();
  }
  bool end_array() {
    if (collecting_ && stack_.size() == collect_depth_) {
      collecting_ = false;
      *stack_.back() = Json::binary(std::move(bytes_));
      bytes_ = {};
    }
    return close();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) throw codec::DecodeError("duplicate field `" + k + "`");
    // Members are appended in order; the next value fills this one.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(k), Json());
    slot_ = &members.back().second;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw codec::DecodeError(e.what());
  }

 private:
  static constexpr size_t kMaxDepth = 128;

  // The place of the params' "data": the member "data" of the root's "params" object (object
  // form) or of the root's third element (array form).
  bool is_params_data_place() const {
    if (stack_.size() != 2 || !stack_.back()->is_object() || !slot_) return false;
    auto& members = stack_.back()->get_ref<const Json::object_t&>();
    if (members.empty() || members.back().first != "data") return false;
    if (root.is_object()) {
      auto& top = root.get_ref<const Json::object_t&>();
      return !top.empty() && top.back().first == "params" && &top.back().second == stack_.back();
    }
    return root.is_array() && root.size() == 3 && &root.back() == stack_.back();
  }

  // Values seen while bytes are collected make the list an ordinary one again.
  void spill() {
    if (!collecting_) return;
    collecting_ = false;
    Json& list = *stack_[collect_depth_ - 1];
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(bytes_.size());
    for (uint8_t b : bytes_) elements.emplace_back(static_cast<number_unsigned_t>(b));
    bytes_ = {};
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    Json* target = slot_;
    slot_ = nullptr;
    *target = std::move(v);
    return target;
  }
  bool put(Json&& v) {
    spill();
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    spill();
    if (stack_.size() >= kMaxDepth) throw codec::DecodeError("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;  // of each open object
  Json* slot_ = nullptr;
  bool collecting_ = false;
  size_t collect_depth_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace

WsRequest parse_ws_request_compact(std::string_view text) {
  CompactBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  return request_of(builder.root);
}

WsRequest parse_ws_request(std::string_view text) {
  if (text.size() >= kCompactRequestFrom) return parse_ws_request_compact(text);
  // Only the frame's own members are ever named in a message; the params are taken whole.
  codec::Document doc = codec::parse_json(text, {.position_depth = 1});
  try {
    return request_of(*doc.root);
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

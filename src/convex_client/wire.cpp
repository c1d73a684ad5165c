#include "convex_client/wire.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "http/client.hpp"

namespace vornelith::convex_client::wire {

namespace {

using codec::Json;

std::string le_bytes(uint64_t bits) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

uint64_t from_le_bytes(const std::string& bytes) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return bits;
}

// A special value's 8 bytes; throws when the text is not base64 of exactly 8 bytes.
uint64_t special_bits(const Json& text, std::string_view kind) {
  std::optional<std::string> bytes;
  if (text.is_string()) bytes = base64_decode(text.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 8) throw ConvexClientError(fmt::format("malformed {} value in the answer", kind));
  return from_le_bytes(*bytes);
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_module_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Json encode_value(const ConvexValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return Json{{"$integer", base64_encode(le_bytes(static_cast<uint64_t>(v)))}};
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v) || (v == 0.0 && std::signbit(v))) {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return Json{{"$float", base64_encode(le_bytes(bits))}};
          }
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, ConvexBytes>) {
          return Json{{"$bytes", base64_encode(v.data)}};
        } else if constexpr (std::is_same_v<T, ConvexArray>) {
          Json out = Json::array();
          for (const auto& item : v) out.push_back(encode_value(item));
          return out;
        } else {
          Json out = Json::object();
          for (const auto& [key, item] : v) out[key] = encode_value(item);
          return out;
        }
      },
      value.storage());
}

ConvexValue decode_value(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return ConvexValue::boolean(json.get<bool>());
    case Json::value_t::number_integer: return ConvexValue::number(static_cast<double>(json.get<int64_t>()));
    case Json::value_t::number_unsigned: return ConvexValue::number(static_cast<double>(json.get<uint64_t>()));
    case Json::value_t::number_float: return ConvexValue::number(json.get<double>());
    case Json::value_t::string: return ConvexValue(json.get<std::string>());
    case Json::value_t::array: {
      ConvexArray out;
      out.reserve(json.size());
      for (const auto& item : json) out.push_back(decode_value(item));
      return out;
    }
    case Json::value_t::object: {
      if (json.size() == 1) {
        auto only = json.begin();
        const std::string& key = only.key();
        const Json& inner = only.value();
        if (key == "$integer") return ConvexValue::integer(static_cast<int64_t>(special_bits(inner, "$integer")));
        if (key == "$float") {
          uint64_t bits = special_bits(inner, "$float");
          double d;
          std::memcpy(&d, &bits, sizeof d);
          return ConvexValue::number(d);
        }
        if (key == "$bytes") {
          std::optional<std::string> bytes;
          if (inner.is_string()) bytes = base64_decode(inner.get_ref<const std::string&>());
          if (!bytes) throw ConvexClientError("malformed $bytes value in the answer");
          return ConvexBytes{std::move(*bytes)};
        }
      }
      ConvexObject out;
      for (auto it = json.begin(); it != json.end(); ++it) out.insert_or_assign(it.key(), decode_value(it.value()));
      return out;
    }
    default: throw ConvexClientError("unreadable value in the answer");
  }
}

bool is_valid_function_path(std::string_view path) {
  size_t colon = path.find(':');
  if (colon == std::string_view::npos || path.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view module = path.substr(0, colon);
  if (!is_identifier(path.substr(colon + 1)) || module.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = module.find('/', start);
    if (!is_module_segment(module.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string call_body(std::string_view path, const ConvexArgs& args) {
  Json args_json = Json::object();
  for (const auto& [key, value] : args) args_json[key] = encode_value(value);
  Json body = Json::object();
  body["path"] = std::string(path);
  body["args"] = std::move(args_json);
  body["format"] = "json";
  return codec::dump(body);
}

FunctionResult decode_answer(long http_status, std::string_view body) {
  std::optional<Json> parsed;
  try {
    codec::Document doc = codec::parse_json(body, codec::ParseOptions{.last_duplicate_wins = true});
    parsed = std::move(*doc.root);
  } catch (const codec::DecodeError&) {
  }
  const std::string status_line = http::status_text(http_status);
  if (!parsed || !parsed->is_object())
    throw ConvexClientError("unexpected answer from the backend (HTTP " + status_line + ")");
  const Json& answer = *parsed;
  auto status = answer.find("status");
  if (status != answer.end() && status->is_string()) {
    const std::string& kind = status->get_ref<const std::string&>();
    if (kind == "success") {
      auto value = answer.find("value");
      return value == answer.end() ? ConvexValue() : decode_value(*value);
    }
    if (kind == "error") {
      auto message = answer.find("errorMessage");
      std::string text = message != answer.end() && message->is_string() ? message->get<std::string>() : "";
      auto data = answer.find("errorData");
      if (data != answer.end() && !data->is_null()) return ConvexApplicationError{std::move(text), decode_value(*data)};
      return ConvexErrorMessage{std::move(text)};
    }
  }
  // Not a function's answer: the backend refused the request itself.
  auto message = answer.find("message");
  if (message != answer.end() && message->is_string())
    throw ConvexClientError("HTTP " + status_line + ": " + message->get<std::string>());
  throw ConvexClientError("unexpected answer from the backend (HTTP " + status_line + ")");
}

}  // namespace vornelith::convex_client::wire

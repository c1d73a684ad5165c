#include "convex_client/auth_payload.hpp"

namespace vornelith::convex_client {

namespace {

using codec::Json;

// The kind of a JSON value without the value itself.
std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The codec's message with the offending value left out: serde's wording quotes it
// ("string \"...\"", "integer `5`"), and a credential's values stay out of error texts.
std::string without_value(const codec::DecodeError& e) {
  std::string message = e.what();
  if (!e.node) return message;
  const std::string quoted = codec::describe(*e.node);
  if (quoted == kind_of(*e.node)) return message;
  if (size_t at = message.find(quoted); at != std::string::npos) message.replace(at, quoted.size(), kind_of(*e.node));
  return message;
}

}  // namespace

ConvexAuthPayload ConvexAuthPayload::from_json(std::string_view text) {
  codec::ScalarTextScope json(nullptr);
  try {
    // Repeated keys are kept so that the record refuses its own keys twice and skips others.
    codec::Document doc = codec::parse_json(text, codec::kRecordText);
    codec::ReadSourceScope source(codec::ReadSource::kText, true);
    try {
      return codec::Codec<ConvexAuthPayload>::decode(*doc.root);
    } catch (const codec::DecodeError& e) {
      codec::DecodeError clean(without_value(e), e.node);
      clean.at_key = e.at_key;
      std::string located = doc.with_position(clean);
      throw InvalidAuthPayload("Invalid auth payload: " + (e.path.empty() ? located : e.path + ": " + located));
    }
  } catch (const codec::DecodeError& e) {
    // Syntax errors name the fault and its place only.
    throw InvalidAuthPayload(std::string("Invalid auth payload: ") + e.what());
  }
}

ConvexValue ConvexAuthPayload::to_convex_value() const {
  ConvexObject out;
  out.emplace("valid", ConvexValue::boolean(valid));
  out.emplace("userId", user_id);
  if (organization_id) out.emplace("organizationId", *organization_id);
  ConvexArray ids(organization_ids.begin(), organization_ids.end());
  out.emplace("organizationIds", std::move(ids));
  out.emplace("timestamp", ConvexValue::number(static_cast<double>(timestamp)));
  out.emplace("signature", signature);
  return out;
}

}  // namespace vornelith::convex_client

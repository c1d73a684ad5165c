#pragma once
// The signed account credential of the signed-in user: read once from its JSON text, never
// changed, sent as the argument `_auth` of every cloud function call. The signature never
// appears in an error text or a diagnostic.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.hpp"
#include "convex_client/value.hpp"

namespace vornelith::convex_client {

// The app setting that keeps the credential's JSON text as the interface handed it over, sealed
// through the secrets vault.
inline constexpr std::string_view kConvexAuthPayloadSetting = "_convex_auth_payload";

// "Invalid auth payload: " and the reader's description: the key, the fault and its place in
// the text, never a value.
class InvalidAuthPayload : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConvexAuthPayload {
  bool valid = false;
  std::string user_id;
  std::optional<std::string> organization_id;
  std::vector<std::string> organization_ids;
  int64_t timestamp = 0;
  std::string signature;

  // One JSON object, whitespace around it; unknown keys skipped (also when repeated), a key of
  // the record twice refused; `timestamp` a JSON integer in the signed 64-bit range.
  static ConvexAuthPayload from_json(std::string_view text);
  // The object sent as `_auth`: no "organizationId" entry without one, `timestamp` a float.
  ConvexValue to_convex_value() const;

  bool operator==(const ConvexAuthPayload&) const = default;

  static constexpr std::string_view kRecordName = "ConvexAuthPayload";
  static constexpr auto fields() {
    using T = ConvexAuthPayload;
    using codec::field;
    return codec::field_list(field("valid", &T::valid), field("userId", &T::user_id),
                           field("organizationId", &T::organization_id), field("organizationIds", &T::organization_ids),
                           field("timestamp", &T::timestamp), field("signature", &T::signature, codec::kRedacted));
  }
};

}  // namespace vornelith::convex_client

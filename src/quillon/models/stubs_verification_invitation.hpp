/*
 * Holds a verification that came from an invitation, in the same layout as the administrator
 * record: one possible status, one possible strategy, and attempts before expiry. The types stay
 * separate, so the object tag and the strategy text tell the two apart in the data. fields()
 * serves the codec, compiled in stub_records.cpp, and equality.
 */
#pragma once
// An invitation verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationInvitation {
  enum class Object { kVerificationInvitation };
  enum class Status { kVerified };
  enum class Strategy { kInvitation };

  std::optional<Object> object;
  // Already kVerified in a new record, as the enum has no other named value; it cannot be used to
  // tell a filled record from an empty one.
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationInvitation";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationInvitation::object, codec::kSkipNone),
                           field("status", &StubsVerificationInvitation::status),
                           field("strategy", &StubsVerificationInvitation::strategy),
                           field("attempts", &StubsVerificationInvitation::attempts),
                           field("expire_at", &StubsVerificationInvitation::expire_at));
  }
  friend bool operator==(const StubsVerificationInvitation &a, const StubsVerificationInvitation &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationInvitation);

QUILLON_ENUM(vornelith::quillon::StubsVerificationInvitation::Object, kClosed,
             {vornelith::quillon::StubsVerificationInvitation::Object::kVerificationInvitation,
              "verification_invitation"});
// A second status would need an enumerator, a row here and a look at the order, since the first
// enumerator is the default.
QUILLON_ENUM(vornelith::quillon::StubsVerificationInvitation::Status, kClosed,
             {vornelith::quillon::StubsVerificationInvitation::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationInvitation::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationInvitation::Strategy::kInvitation, "invitation"});

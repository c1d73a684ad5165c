/*
 * Holds a verification whose status and strategy can each name just one value, so what varies is
 * the object tag, the attempts and the expiry. fields() lists the members for the codec and for
 * equality, and the three tables at the end give the enum texts. The codec is compiled in
 * stub_records.cpp.
 */
#pragma once
// An identification verified by an administrator.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationAdmin {
  enum class Object { kVerificationAdmin };
  enum class Status { kVerified };
  enum class Strategy { kAdmin };

  std::optional<Object> object;
  // With kVerified as the sole enumerator, a freshly made record already says verified. The status
  // alone does not show that data was read into it.
  Status status{};
  Strategy strategy{};
  // Unlike the plain int64_t expire_at of StubsVerificationOtp, these two need their state looked
  // at before a number is taken from them.
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationAdmin";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationAdmin::object, codec::kSkipNone),
        field("status", &StubsVerificationAdmin::status), field("strategy", &StubsVerificationAdmin::strategy),
        field("attempts", &StubsVerificationAdmin::attempts), field("expire_at", &StubsVerificationAdmin::expire_at));
  }
  friend bool operator==(const StubsVerificationAdmin &a, const StubsVerificationAdmin &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationAdmin);

// The closed tables have no kUnknown row, so a new word needs both an enumerator and a row.
QUILLON_ENUM(vornelith::quillon::StubsVerificationAdmin::Object, kClosed,
             {vornelith::quillon::StubsVerificationAdmin::Object::kVerificationAdmin, "verification_admin"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationAdmin::Status, kClosed,
             {vornelith::quillon::StubsVerificationAdmin::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationAdmin::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationAdmin::Strategy::kAdmin, "admin"});

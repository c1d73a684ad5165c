#pragma once
// A password check.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationPassword {
  enum class Object { kVerificationPassword };
  enum class Status { kUnverified, kVerified };
  enum class Strategy { kPassword };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationPassword";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationPassword::object, codec::kSkipNone),
                           field("status", &StubsVerificationPassword::status),
                           field("strategy", &StubsVerificationPassword::strategy),
                           field("attempts", &StubsVerificationPassword::attempts),
                           field("expire_at", &StubsVerificationPassword::expire_at));
  }
  friend bool operator==(const StubsVerificationPassword &a, const StubsVerificationPassword &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationPassword);

QUILLON_ENUM(vornelith::quillon::StubsVerificationPassword::Object, kClosed,
             {vornelith::quillon::StubsVerificationPassword::Object::kVerificationPassword, "verification_password"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationPassword::Status, kClosed,
             {vornelith::quillon::StubsVerificationPassword::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationPassword::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationPassword::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationPassword::Strategy::kPassword, "password"});

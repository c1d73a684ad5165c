#pragma once
// An authenticator-app verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationTotp {
  enum class Object { kVerificationTotp };
  enum class Status { kUnverified, kVerified };
  enum class Strategy { kTotp };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationTotp";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationTotp::object, codec::kSkipNone),
        field("status", &StubsVerificationTotp::status), field("strategy", &StubsVerificationTotp::strategy),
        field("attempts", &StubsVerificationTotp::attempts), field("expire_at", &StubsVerificationTotp::expire_at));
  }
  friend bool operator==(const StubsVerificationTotp &a, const StubsVerificationTotp &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationTotp);

QUILLON_ENUM(vornelith::quillon::StubsVerificationTotp::Object, kClosed,
             {vornelith::quillon::StubsVerificationTotp::Object::kVerificationTotp, "verification_totp"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationTotp::Status, kClosed,
             {vornelith::quillon::StubsVerificationTotp::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationTotp::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationTotp::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationTotp::Strategy::kTotp, "totp"});

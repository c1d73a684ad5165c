/*
 * Holds the state of a one-time code, with the strategy telling the channel and whether the code
 * is for a password reset. fields() hands the members to the codec, compiled in stub_records.cpp,
 * and to the equality operator. All three enums have closed tables, so a new channel needs an
 * enumerator and a row before it can be represented.
 */
#pragma once
// A one-time code sent by text message or e-mail, also for password resets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationOtp {
  enum class Object { kVerificationOtp };
  enum class Status { kUnverified, kVerified, kFailed, kExpired };
  // kPhoneCode is 0 and kEmailCode 1, the reverse of their order in StubsSignInFactor::Strategy,
  // where they are 4 and 2. Match the two by name or by text.
  enum class Strategy { kPhoneCode, kEmailCode, kResetPasswordEmailCode, kResetPasswordPhoneCode };

  std::optional<Object> object;
  Status status{};
  // A record made without data says kPhoneCode and, through status, kUnverified.
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  // Starts at 0 and has no unset state, unlike attempts above it.
  int64_t expire_at = 0;

  static constexpr std::string_view kRecordName = "StubsVerificationOtp";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationOtp::object, codec::kSkipNone),
        field("status", &StubsVerificationOtp::status), field("strategy", &StubsVerificationOtp::strategy),
        field("attempts", &StubsVerificationOtp::attempts), field("expire_at", &StubsVerificationOtp::expire_at));
  }
  friend bool operator==(const StubsVerificationOtp &a, const StubsVerificationOtp &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationOtp);

QUILLON_ENUM(vornelith::quillon::StubsVerificationOtp::Object, kClosed,
             {vornelith::quillon::StubsVerificationOtp::Object::kVerificationOtp, "verification_otp"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationOtp::Status, kClosed,
             {vornelith::quillon::StubsVerificationOtp::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationOtp::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationOtp::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationOtp::Status::kExpired, "expired"});
// These four texts also appear in the table of StubsSignInFactor::Strategy, so a changed spelling
// has to be changed in both places.
QUILLON_ENUM(vornelith::quillon::StubsVerificationOtp::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationOtp::Strategy::kPhoneCode, "phone_code"},
             {vornelith::quillon::StubsVerificationOtp::Strategy::kEmailCode, "email_code"},
             {vornelith::quillon::StubsVerificationOtp::Strategy::kResetPasswordEmailCode, "reset_password_email_code"},
             {vornelith::quillon::StubsVerificationOtp::Strategy::kResetPasswordPhoneCode,
              "reset_password_phone_code"});

#pragma once
// A passkey verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationPasskey {
  enum class Object { kVerificationPasskey };
  enum class Status { kUnverified, kVerified, kFailed, kExpired };
  enum class Strategy { kPasskey };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  int64_t expire_at = 0;
  std::optional<std::string> nonce;

  static constexpr std::string_view kRecordName = "StubsVerificationPasskey";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationPasskey::object, codec::kSkipNone),
                           field("status", &StubsVerificationPasskey::status),
                           field("strategy", &StubsVerificationPasskey::strategy),
                           field("attempts", &StubsVerificationPasskey::attempts),
                           field("expire_at", &StubsVerificationPasskey::expire_at),
                           field("nonce", &StubsVerificationPasskey::nonce, codec::kSkipNone));
  }
  friend bool operator==(const StubsVerificationPasskey &a, const StubsVerificationPasskey &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationPasskey);

QUILLON_ENUM(vornelith::quillon::StubsVerificationPasskey::Object, kClosed,
             {vornelith::quillon::StubsVerificationPasskey::Object::kVerificationPasskey, "verification_passkey"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationPasskey::Status, kClosed,
             {vornelith::quillon::StubsVerificationPasskey::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationPasskey::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationPasskey::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationPasskey::Status::kExpired, "expired"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationPasskey::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationPasskey::Strategy::kPasskey, "passkey"});

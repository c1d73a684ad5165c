/*
 * Holds the state of an e-mail link verification, including the failed and expired outcomes. The
 * members go through fields() to the codec, which stub_records.cpp compiles, and to the equality
 * operator; the closed tables translate the three enums. Status and expiry are stored side by side
 * and no code here derives one from the other.
 */
#pragma once
// An e-mail link verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationLink {
  enum class Object { kVerificationEmailLink };
  enum class Status { kUnverified, kVerified, kFailed, kExpired };
  enum class Strategy { kEmailLink };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  // A plain integer, so a default-made record holds 0 and cannot tell that from an expiry that was
  // read as 0. Passing this time does not turn the status into kExpired.
  int64_t expire_at = 0;
  // Text, not a number like expire_at, so the two cannot be compared as they stand.
  std::optional<std::string> verified_at_client;

  static constexpr std::string_view kRecordName = "StubsVerificationLink";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationLink::object, codec::kSkipNone),
        field("status", &StubsVerificationLink::status), field("strategy", &StubsVerificationLink::strategy),
        field("attempts", &StubsVerificationLink::attempts), field("expire_at", &StubsVerificationLink::expire_at),
        field("verified_at_client", &StubsVerificationLink::verified_at_client, codec::kSkipNone));
  }
  friend bool operator==(const StubsVerificationLink &a, const StubsVerificationLink &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationLink);

// The tag text is "verification_email_link", longer than the struct's name suggests.
QUILLON_ENUM(vornelith::quillon::StubsVerificationLink::Object, kClosed,
             {vornelith::quillon::StubsVerificationLink::Object::kVerificationEmailLink, "verification_email_link"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationLink::Status, kClosed,
             {vornelith::quillon::StubsVerificationLink::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationLink::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationLink::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationLink::Status::kExpired, "expired"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationLink::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationLink::Strategy::kEmailLink, "email_link"});

/*
 * Holds the state of an OAuth verification together with the redirect URL and the error that may
 * go with it. Status and object tag are closed enums, but the strategy is kept as it came.
 * fields() lists the members for equality and for the codec, which is compiled in
 * stub_records.cpp.
 */
#pragma once
// An OAuth sign-in at an external provider; its strategy is free text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/clerk_error.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationOauth {
  enum class Object { kVerificationOauth };
  enum class Status { kUnverified, kVerified, kFailed, kExpired, kTransferable };

  std::optional<Object> object;
  Status status{};
  // A provider with no enumerator anywhere keeps its name here, and two different names compare as
  // different. In StubsVerificationFromOauth both would become kUnknown. A new record starts with
  // an empty string.
  std::string strategy;
  ThreeState<std::string> external_verification_redirect_url;
  ThreeState<ClerkError> error;
  // Expiry comes before attempts, as in the One Tap record, and is a plain int64_t that starts at
  // 0, while attempts is a ThreeState.
  int64_t expire_at = 0;
  ThreeState<int64_t> attempts;

  static constexpr std::string_view kRecordName = "StubsVerificationOauth";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &StubsVerificationOauth::object, codec::kSkipNone),
        field("status", &StubsVerificationOauth::status), field("strategy", &StubsVerificationOauth::strategy),
        field("external_verification_redirect_url", &StubsVerificationOauth::external_verification_redirect_url),
        field("error", &StubsVerificationOauth::error), field("expire_at", &StubsVerificationOauth::expire_at),
        field("attempts", &StubsVerificationOauth::attempts));
  }
  friend bool operator==(const StubsVerificationOauth &a, const StubsVerificationOauth &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationOauth);

QUILLON_ENUM(vornelith::quillon::StubsVerificationOauth::Object, kClosed,
             {vornelith::quillon::StubsVerificationOauth::Object::kVerificationOauth, "verification_oauth"});
// kTransferable is a status that the link and one-time-code records lack, so code shared between
// them needs an extra case for it.
QUILLON_ENUM(vornelith::quillon::StubsVerificationOauth::Status, kClosed,
             {vornelith::quillon::StubsVerificationOauth::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationOauth::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationOauth::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationOauth::Status::kExpired, "expired"},
             {vornelith::quillon::StubsVerificationOauth::Status::kTransferable, "transferable"});

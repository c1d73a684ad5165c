#pragma once
// The OAuth verification of an external account (a member of its tagged
// verification union).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/clerk_error.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct VerificationOauth {
  enum class Object { kVerificationOauth };
  enum class Status { kUnverified, kVerified, kFailed, kExpired, kTransferable };

  std::optional<Object> object;
  Status status{};
  std::string strategy;
  std::optional<std::string> external_verification_redirect_url;
  ThreeState<ClerkError> error;
  int64_t expire_at = 0;
  std::optional<int64_t> attempts;
  ThreeState<std::string> verified_at_client;

  static constexpr std::string_view kRecordName = "VerificationOauth";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &VerificationOauth::object, codec::kSkipNone),
                           field("status", &VerificationOauth::status), field("strategy", &VerificationOauth::strategy),
                           field("external_verification_redirect_url",
                                 &VerificationOauth::external_verification_redirect_url, codec::kSkipNone),
                           field("error", &VerificationOauth::error), field("expire_at", &VerificationOauth::expire_at),
                           field("attempts", &VerificationOauth::attempts, codec::kMayBeNull),
                           field("verified_at_client", &VerificationOauth::verified_at_client));
  }
  friend bool operator==(const VerificationOauth &a, const VerificationOauth &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::VerificationOauth);

QUILLON_ENUM(vornelith::quillon::VerificationOauth::Object, kClosed,
             {vornelith::quillon::VerificationOauth::Object::kVerificationOauth, "verification_oauth"});
QUILLON_ENUM(vornelith::quillon::VerificationOauth::Status, kClosed,
             {vornelith::quillon::VerificationOauth::Status::kUnverified, "unverified"},
             {vornelith::quillon::VerificationOauth::Status::kVerified, "verified"},
             {vornelith::quillon::VerificationOauth::Status::kFailed, "failed"},
             {vornelith::quillon::VerificationOauth::Status::kExpired, "expired"},
             {vornelith::quillon::VerificationOauth::Status::kTransferable, "transferable"});

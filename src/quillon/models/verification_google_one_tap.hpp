#pragma once
// The Google One Tap verification of an external account (a member of its
// tagged verification union).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/clerk_error.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct VerificationGoogleOneTap {
  enum class Object { kVerificationGoogleOneTap };
  enum class Status { kUnverified, kVerified };
  enum class Strategy { kGoogleOneTap };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  std::optional<int64_t> expire_at;
  std::optional<int64_t> attempts;
  ThreeState<std::string> verified_at_client;
  ThreeState<ClerkError> error;

  static constexpr std::string_view kRecordName = "VerificationGoogleOneTap";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &VerificationGoogleOneTap::object, codec::kSkipNone),
                           field("status", &VerificationGoogleOneTap::status),
                           field("strategy", &VerificationGoogleOneTap::strategy),
                           field("expire_at", &VerificationGoogleOneTap::expire_at, codec::kMayBeNull),
                           field("attempts", &VerificationGoogleOneTap::attempts, codec::kMayBeNull),
                           field("verified_at_client", &VerificationGoogleOneTap::verified_at_client),
                           field("error", &VerificationGoogleOneTap::error));
  }
  friend bool operator==(const VerificationGoogleOneTap &a, const VerificationGoogleOneTap &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::VerificationGoogleOneTap);

QUILLON_ENUM(vornelith::quillon::VerificationGoogleOneTap::Object, kClosed,
             {vornelith::quillon::VerificationGoogleOneTap::Object::kVerificationGoogleOneTap,
              "verification_google_one_tap"});
QUILLON_ENUM(vornelith::quillon::VerificationGoogleOneTap::Status, kClosed,
             {vornelith::quillon::VerificationGoogleOneTap::Status::kUnverified, "unverified"},
             {vornelith::quillon::VerificationGoogleOneTap::Status::kVerified, "verified"});
QUILLON_ENUM(vornelith::quillon::VerificationGoogleOneTap::Strategy, kClosed,
             {vornelith::quillon::VerificationGoogleOneTap::Strategy::kGoogleOneTap, "google_one_tap"});

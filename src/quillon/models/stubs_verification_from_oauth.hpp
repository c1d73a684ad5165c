/*
 * Records that an identification came from an OAuth provider, with its status and the provider as
 * a strategy. The object tag and the status have closed tables, while the strategy table has a
 * fallback, so an unlisted provider loses its name but the rest of the record is still described.
 * fields() feeds the codec, compiled in stub_records.cpp, and the equality operator.
 */
#pragma once
// An identification taken over from an OAuth provider; other strategies read as
// Unknown.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationFromOauth {
  enum class Object { kVerificationFromOauth };
  // kVerified comes first here and is 0, while in StubsVerificationBackupCode it is 1. A
  // default-made record of this type therefore says verified, and a cast between the two status
  // enums would swap the meanings.
  enum class Status { kVerified, kUnverified };
  enum class Strategy { kFromOauthApple, kFromOauthGoogle, kFromOauthMock, kFromOauthCustomMock, kUnknown };

  std::optional<Object> object;
  Status status{};
  // Starts as kFromOauthApple, not kUnknown.
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;

  static constexpr std::string_view kRecordName = "StubsVerificationFromOauth";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationFromOauth::object, codec::kSkipNone),
                           field("status", &StubsVerificationFromOauth::status),
                           field("strategy", &StubsVerificationFromOauth::strategy),
                           field("attempts", &StubsVerificationFromOauth::attempts),
                           field("expire_at", &StubsVerificationFromOauth::expire_at));
  }
  friend bool operator==(const StubsVerificationFromOauth &a, const StubsVerificationFromOauth &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationFromOauth);

QUILLON_ENUM(vornelith::quillon::StubsVerificationFromOauth::Object, kClosed,
             {vornelith::quillon::StubsVerificationFromOauth::Object::kVerificationFromOauth,
              "verification_from_oauth"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationFromOauth::Status, kClosed,
             {vornelith::quillon::StubsVerificationFromOauth::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationFromOauth::Status::kUnverified, "unverified"});
// The rows carry the "from_" prefix, which StubsIdentificationLink::Type does not use.
// "from_oauth_google" gives kFromOauthGoogle, but plain "oauth_google" has no row here and reads
// as kUnknown. Two different unlisted providers end up as the same value.
QUILLON_ENUM(vornelith::quillon::StubsVerificationFromOauth::Strategy, kWithFallback,
             {vornelith::quillon::StubsVerificationFromOauth::Strategy::kFromOauthApple, "from_oauth_apple"},
             {vornelith::quillon::StubsVerificationFromOauth::Strategy::kFromOauthGoogle, "from_oauth_google"},
             {vornelith::quillon::StubsVerificationFromOauth::Strategy::kFromOauthMock, "from_oauth_mock"},
             {vornelith::quillon::StubsVerificationFromOauth::Strategy::kFromOauthCustomMock, "from_oauth_custom_mock"},
             {vornelith::quillon::StubsVerificationFromOauth::Strategy::kUnknown, "Unknown"});

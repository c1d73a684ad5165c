#pragma once
// The verification of an external account: a union told apart by the tag
// `object` inside the value, which may stand anywhere in an object (first in an
// array) and is written first, once.

#include <array>
#include <string_view>
#include <variant>

#include "quillon/models/record.hpp"
#include "quillon/models/verification_google_one_tap.hpp"
#include "quillon/models/verification_oauth.hpp"

namespace vornelith::quillon {

struct ExternalAccountWithVerificationVerification {
  using Variant = std::variant<VerificationOauth, VerificationGoogleOneTap>;
  Variant value;

  static constexpr std::string_view kUnionName = "ExternalAccountWithVerificationVerification";
  static constexpr std::string_view kTagKey = "object";
  static constexpr std::array<std::string_view, 2> kTags = {"verification_oauth", "verification_google_one_tap"};
  friend bool operator==(const ExternalAccountWithVerificationVerification &a,
                         const ExternalAccountWithVerificationVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

#pragma once
// The verification of a sign-in's first factor: the first member that reads the value.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_google_one_tap.hpp"
#include "quillon/models/stubs_verification_link.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_passkey.hpp"
#include "quillon/models/stubs_verification_password.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_web3_signature.hpp"

namespace vornelith::quillon {

struct ClientSignInFirstFactorVerification
    : codec::Untagged<StubsVerificationPassword, StubsVerificationOauth, StubsVerificationOtp, StubsVerificationLink,
                      StubsVerificationWeb3Signature, StubsVerificationTicket, StubsVerificationSaml,
                      StubsVerificationPasskey, StubsVerificationGoogleOneTap> {
  static constexpr std::string_view kUnionName = "ClientSignInFirstFactorVerification";
  friend bool operator==(const ClientSignInFirstFactorVerification &a, const ClientSignInFirstFactorVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

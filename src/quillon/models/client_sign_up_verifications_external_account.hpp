#pragma once
// The verification of a sign-up's external account: the first member that reads
// the value (OAuth's free-text strategy also takes a ticket's).

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_google_one_tap.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"

namespace vornelith::quillon {

struct ClientSignUpVerificationsExternalAccount
    : codec::Untagged<StubsVerificationOauth, StubsVerificationSaml, StubsVerificationTicket,
                      StubsVerificationGoogleOneTap> {
  static constexpr std::string_view kUnionName = "ClientSignUpVerificationsExternalAccount";
  friend bool operator==(const ClientSignUpVerificationsExternalAccount &a,
                         const ClientSignUpVerificationsExternalAccount &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

#pragma once
// How an e-mail address was verified: the first member that reads the value.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_admin.hpp"
#include "quillon/models/stubs_verification_from_oauth.hpp"
#include "quillon/models/stubs_verification_invitation.hpp"
#include "quillon/models/stubs_verification_link.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"

namespace vornelith::quillon {

struct ClientEmailAddressVerification
    : codec::Untagged<StubsVerificationOtp, StubsVerificationInvitation, StubsVerificationLink, StubsVerificationTicket,
                      StubsVerificationAdmin, StubsVerificationFromOauth, StubsVerificationSaml> {
  static constexpr std::string_view kUnionName = "ClientEmailAddressVerification";
  friend bool operator==(const ClientEmailAddressVerification &a, const ClientEmailAddressVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

#pragma once
// A SAML account's verification: SAML, else a ticket.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"

namespace vornelith::quillon {

struct ClientSamlAccountVerification : codec::Untagged<StubsVerificationSaml, StubsVerificationTicket> {
  static constexpr std::string_view kUnionName = "ClientSamlAccountVerification";
  friend bool operator==(const ClientSamlAccountVerification &a, const ClientSamlAccountVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

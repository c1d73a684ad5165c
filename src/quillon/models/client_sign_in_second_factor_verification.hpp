#pragma once
// The verification of a sign-in's second factor: the first member that reads the value.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_backup_code.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_totp.hpp"

namespace vornelith::quillon {

struct ClientSignInSecondFactorVerification : codec::Untagged<StubsVerificationOtp, StubsVerificationTotp,
                                                              StubsVerificationTicket, StubsVerificationBackupCode> {
  static constexpr std::string_view kUnionName = "ClientSignInSecondFactorVerification";
  friend bool operator==(const ClientSignInSecondFactorVerification &a, const ClientSignInSecondFactorVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

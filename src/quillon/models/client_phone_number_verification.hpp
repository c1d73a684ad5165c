#pragma once
// A phone number's verification: a code, else an administrator's.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_admin.hpp"
#include "quillon/models/stubs_verification_otp.hpp"

namespace vornelith::quillon {

struct ClientPhoneNumberVerification : codec::Untagged<StubsVerificationOtp, StubsVerificationAdmin> {
  static constexpr std::string_view kUnionName = "ClientPhoneNumberVerification";
  friend bool operator==(const ClientPhoneNumberVerification &a, const ClientPhoneNumberVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

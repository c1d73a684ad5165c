#pragma once
// The verification state of each identifier of a sign-up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_sign_up_verifications_external_account.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/stubs_sign_up_verification.hpp"

namespace vornelith::quillon {

struct ClientSignUpVerifications {
  std::optional<StubsSignUpVerification> email_address;
  std::optional<StubsSignUpVerification> phone_number;
  std::optional<StubsSignUpVerification> web3_wallet;
  std::optional<ClientSignUpVerificationsExternalAccount> external_account;

  static constexpr std::string_view kRecordName = "ClientSignUpVerifications";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("email_address", &ClientSignUpVerifications::email_address, codec::kMayBeNull),
                           field("phone_number", &ClientSignUpVerifications::phone_number, codec::kMayBeNull),
                           field("web3_wallet", &ClientSignUpVerifications::web3_wallet, codec::kMayBeNull),
                           field("external_account", &ClientSignUpVerifications::external_account, codec::kMayBeNull));
  }
  friend bool operator==(const ClientSignUpVerifications &a, const ClientSignUpVerifications &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSignUpVerifications);

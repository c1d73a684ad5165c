#pragma once
// A Web3 wallet's verification: a signature, else an administrator's.

#include <string_view>

#include "quillon/models/record.hpp"
#include "quillon/models/stubs_verification_admin.hpp"
#include "quillon/models/stubs_verification_web3_signature.hpp"

namespace vornelith::quillon {

struct ClientWeb3WalletVerification : codec::Untagged<StubsVerificationWeb3Signature, StubsVerificationAdmin> {
  static constexpr std::string_view kUnionName = "ClientWeb3WalletVerification";
  friend bool operator==(const ClientWeb3WalletVerification &a, const ClientWeb3WalletVerification &b) {
    return codec::value_equal(a, b);
  }
};

}  // namespace vornelith::quillon

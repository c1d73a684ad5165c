#pragma once
// One Web3 wallet of the signed-in user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_web3_wallet_verification.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientWeb3Wallet {
  enum class Object { kWeb3Wallet };

  std::string id;
  Object object{};
  std::string web3_wallet;
  std::optional<ClientWeb3WalletVerification> verification;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static constexpr std::string_view kRecordName = "ClientWeb3Wallet";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ClientWeb3Wallet::id), field("object", &ClientWeb3Wallet::object),
                           field("web3_wallet", &ClientWeb3Wallet::web3_wallet),
                           field("verification", &ClientWeb3Wallet::verification, codec::kMayBeNull),
                           field("created_at", &ClientWeb3Wallet::created_at),
                           field("updated_at", &ClientWeb3Wallet::updated_at));
  }
  friend bool operator==(const ClientWeb3Wallet &a, const ClientWeb3Wallet &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientWeb3Wallet);

QUILLON_ENUM(vornelith::quillon::ClientWeb3Wallet::Object, kClosed,
             {vornelith::quillon::ClientWeb3Wallet::Object::kWeb3Wallet, "web3_wallet"});

#pragma once
// A signature by a Web3 wallet.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsVerificationWeb3Signature {
  enum class Object { kVerificationWeb3 };
  enum class Status { kUnverified, kVerified, kFailed, kExpired };
  enum class Strategy {
    kWeb3MetamaskSignature,
    kWeb3BaseSignature,
    kWeb3CoinbaseWalletSignature,
    kWeb3OkxWalletSignature
  };

  std::optional<Object> object;
  Status status{};
  Strategy strategy{};
  ThreeState<int64_t> attempts;
  ThreeState<int64_t> expire_at;
  ThreeState<std::string> nonce;
  ThreeState<std::string> message;

  static constexpr std::string_view kRecordName = "StubsVerificationWeb3Signature";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &StubsVerificationWeb3Signature::object, codec::kSkipNone),
                           field("status", &StubsVerificationWeb3Signature::status),
                           field("strategy", &StubsVerificationWeb3Signature::strategy),
                           field("attempts", &StubsVerificationWeb3Signature::attempts),
                           field("expire_at", &StubsVerificationWeb3Signature::expire_at),
                           field("nonce", &StubsVerificationWeb3Signature::nonce),
                           field("message", &StubsVerificationWeb3Signature::message));
  }
  friend bool operator==(const StubsVerificationWeb3Signature &a, const StubsVerificationWeb3Signature &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsVerificationWeb3Signature);

QUILLON_ENUM(vornelith::quillon::StubsVerificationWeb3Signature::Object, kClosed,
             {vornelith::quillon::StubsVerificationWeb3Signature::Object::kVerificationWeb3, "verification_web3"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationWeb3Signature::Status, kClosed,
             {vornelith::quillon::StubsVerificationWeb3Signature::Status::kUnverified, "unverified"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Status::kVerified, "verified"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Status::kFailed, "failed"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Status::kExpired, "expired"});
QUILLON_ENUM(vornelith::quillon::StubsVerificationWeb3Signature::Strategy, kClosed,
             {vornelith::quillon::StubsVerificationWeb3Signature::Strategy::kWeb3MetamaskSignature,
              "web3_metamask_signature"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Strategy::kWeb3BaseSignature, "web3_base_signature"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Strategy::kWeb3CoinbaseWalletSignature,
              "web3_coinbase_wallet_signature"},
             {vornelith::quillon::StubsVerificationWeb3Signature::Strategy::kWeb3OkxWalletSignature,
              "web3_okx_wallet_signature"});

#pragma once
// The sign-in attempt in progress; statuses the list lacks read as Unknown (and compare
// equal).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_sign_in_first_factor_verification.hpp"
#include "quillon/models/client_sign_in_second_factor_verification.hpp"
#include "quillon/models/client_sign_in_user_data.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/stubs_sign_in_factor.hpp"

namespace vornelith::quillon {

struct ClientSignIn {
  enum class Object { kSignInAttempt };
  enum class Status {
    kAbandoned,
    kNeedsIdentifier,
    kNeedsFirstFactor,
    kNeedsSecondFactor,
    kNeedsNewPassword,
    kNeedsClientTrust,
    kComplete,
    kUnknown
  };
  enum class SupportedIdentifiers { kEmailAddress, kPhoneNumber, kUsername, kWeb3Wallet, kPasskey };

  Object object{};
  std::string id;
  Status status{};
  std::vector<SupportedIdentifiers> supported_identifiers;
  std::optional<std::vector<StubsSignInFactor>> supported_first_factors;
  std::optional<std::vector<StubsSignInFactor>> supported_second_factors;
  std::optional<ClientSignInFirstFactorVerification> first_factor_verification;
  std::optional<ClientSignInSecondFactorVerification> second_factor_verification;
  std::optional<std::string> identifier;
  std::optional<ClientSignInUserData> user_data;
  std::optional<std::string> created_session_id;
  int64_t abandon_at = 0;

  static constexpr std::string_view kRecordName = "ClientSignIn";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &ClientSignIn::object), field("id", &ClientSignIn::id), field("status", &ClientSignIn::status),
        field("supported_identifiers", &ClientSignIn::supported_identifiers),
        field("supported_first_factors", &ClientSignIn::supported_first_factors, codec::kMayBeNull),
        field("supported_second_factors", &ClientSignIn::supported_second_factors, codec::kMayBeNull),
        field("first_factor_verification", &ClientSignIn::first_factor_verification, codec::kMayBeNull),
        field("second_factor_verification", &ClientSignIn::second_factor_verification, codec::kMayBeNull),
        field("identifier", &ClientSignIn::identifier, codec::kMayBeNull),
        field("user_data", &ClientSignIn::user_data, codec::kMayBeNull),
        field("created_session_id", &ClientSignIn::created_session_id, codec::kMayBeNull),
        field("abandon_at", &ClientSignIn::abandon_at));
  }
  friend bool operator==(const ClientSignIn &a, const ClientSignIn &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSignIn);

QUILLON_ENUM(vornelith::quillon::ClientSignIn::Object, kClosed,
             {vornelith::quillon::ClientSignIn::Object::kSignInAttempt, "sign_in_attempt"});
QUILLON_ENUM(vornelith::quillon::ClientSignIn::Status, kWithFallback,
             {vornelith::quillon::ClientSignIn::Status::kAbandoned, "abandoned"},
             {vornelith::quillon::ClientSignIn::Status::kNeedsIdentifier, "needs_identifier"},
             {vornelith::quillon::ClientSignIn::Status::kNeedsFirstFactor, "needs_first_factor"},
             {vornelith::quillon::ClientSignIn::Status::kNeedsSecondFactor, "needs_second_factor"},
             {vornelith::quillon::ClientSignIn::Status::kNeedsNewPassword, "needs_new_password"},
             {vornelith::quillon::ClientSignIn::Status::kNeedsClientTrust, "needs_client_trust"},
             {vornelith::quillon::ClientSignIn::Status::kComplete, "complete"},
             {vornelith::quillon::ClientSignIn::Status::kUnknown, "Unknown"});
QUILLON_ENUM(vornelith::quillon::ClientSignIn::SupportedIdentifiers, kClosed,
             {vornelith::quillon::ClientSignIn::SupportedIdentifiers::kEmailAddress, "email_address"},
             {vornelith::quillon::ClientSignIn::SupportedIdentifiers::kPhoneNumber, "phone_number"},
             {vornelith::quillon::ClientSignIn::SupportedIdentifiers::kUsername, "username"},
             {vornelith::quillon::ClientSignIn::SupportedIdentifiers::kWeb3Wallet, "web3_wallet"},
             {vornelith::quillon::ClientSignIn::SupportedIdentifiers::kPasskey, "passkey"});

/*
 * Models a sign-in factor as a strategy plus the optional details that may go with it. The enum,
 * the strategy member and the QUILLON_ENUM table work as one: incoming text is matched against the
 * rows, and the enumerator found is what the record keeps. fields() gives the codec helpers the
 * keys and members, and operator== hands both records to those helpers. The compiled codec comes
 * from stub_records.cpp.
 */
#pragma once
// One factor a sign-in offers; strategies the list lacks read as Unknown (and
// compare equal).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct StubsSignInFactor {
  // The order fixes the numeric values, from kTicket at 0 to kUnknown at 25. Other enums with the
  // same names number them differently: kPhoneCode is 4 here but 0 in
  // StubsVerificationOtp::Strategy, so convert between the two by name and not by a cast.
  enum class Strategy {
    kTicket,
    kPassword,
    kEmailCode,
    kEmailLink,
    kPhoneCode,
    kWeb3MetamaskSignature,
    kWeb3BaseSignature,
    kWeb3CoinbaseWalletSignature,
    kWeb3OkxWalletSignature,
    kTotp,
    kBackupCode,
    kOauthApple,
    kOauthGoogle,
    kOauthFacebook,
    kOauthHubspot,
    kOauthGithub,
    kOauthMock,
    kOauthCustomMock,
    kOauthTokenMock,
    kSaml,
    kEnterpriseSso,
    kResetPasswordEmailCode,
    kResetPasswordPhoneCode,
    kPasskey,
    kGoogleOneTap,
    // Code that switches on the strategy needs a branch for this value, since it stands for
    // strategies that have no row in the table.
    kUnknown
  };

  // A default-made factor says kTicket, the first enumerator, so code that builds one by hand has
  // to set the strategy itself.
  Strategy strategy{};
  // Nothing in the struct ties these details to the strategy. A factor with kEmailCode and no
  // email_address_id is a possible value, so check that an id is there before using it.
  std::optional<std::string> safe_identifier;
  std::optional<std::string> email_address_id;
  std::optional<std::string> phone_number_id;
  std::optional<std::string> web3_wallet_id;
  std::optional<std::string> passkey_id;
  // Both ThreeState members are listed in fields() without kSkipNone, while the std::optional ones
  // carry it. Changing a member from one type to the other means changing its entry too.
  ThreeState<bool> primary;
  ThreeState<std::string> external_verification_redirect_url;
  // The key for this member is "default", which is a C++ keyword and so cannot be the member's
  // name. Renaming the member leaves the key alone.
  std::optional<bool> is_default;

  static constexpr std::string_view kRecordName = "StubsSignInFactor";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("strategy", &StubsSignInFactor::strategy),
        field("safe_identifier", &StubsSignInFactor::safe_identifier, codec::kSkipNone),
        field("email_address_id", &StubsSignInFactor::email_address_id, codec::kSkipNone),
        field("phone_number_id", &StubsSignInFactor::phone_number_id, codec::kSkipNone),
        field("web3_wallet_id", &StubsSignInFactor::web3_wallet_id, codec::kSkipNone),
        field("passkey_id", &StubsSignInFactor::passkey_id, codec::kSkipNone),
        field("primary", &StubsSignInFactor::primary),
        field("external_verification_redirect_url", &StubsSignInFactor::external_verification_redirect_url),
        field("default", &StubsSignInFactor::is_default, codec::kSkipNone));
  }
  // An equal strategy is not enough: two factors that both ended up as kUnknown still differ if
  // their safe_identifier values differ.
  friend bool operator==(const StubsSignInFactor &a, const StubsSignInFactor &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::StubsSignInFactor);

// The text must be spelled exactly as it arrives. A misspelled row would still compile, and the
// real strategy would then read as kUnknown with no error to show for it.
QUILLON_ENUM(vornelith::quillon::StubsSignInFactor::Strategy, kWithFallback,
             {vornelith::quillon::StubsSignInFactor::Strategy::kTicket, "ticket"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kPassword, "password"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kEmailCode, "email_code"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kEmailLink, "email_link"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kPhoneCode, "phone_code"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kWeb3MetamaskSignature, "web3_metamask_signature"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kWeb3BaseSignature, "web3_base_signature"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kWeb3CoinbaseWalletSignature,
              "web3_coinbase_wallet_signature"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kWeb3OkxWalletSignature, "web3_okx_wallet_signature"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kTotp, "totp"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kBackupCode, "backup_code"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthApple, "oauth_apple"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthGoogle, "oauth_google"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthFacebook, "oauth_facebook"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthHubspot, "oauth_hubspot"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthGithub, "oauth_github"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthMock, "oauth_mock"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthCustomMock, "oauth_custom_mock"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kOauthTokenMock, "oauth_token_mock"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kSaml, "saml"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kEnterpriseSso, "enterprise_sso"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kResetPasswordEmailCode, "reset_password_email_code"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kResetPasswordPhoneCode, "reset_password_phone_code"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kPasskey, "passkey"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kGoogleOneTap, "google_one_tap"},
             {vornelith::quillon::StubsSignInFactor::Strategy::kUnknown, "Unknown"});

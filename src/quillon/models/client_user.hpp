#pragma once
// The user of a session, with every identification the user owns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_email_address.hpp"
#include "quillon/models/client_organization_membership.hpp"
#include "quillon/models/client_passkey.hpp"
#include "quillon/models/client_phone_number.hpp"
#include "quillon/models/client_saml_account.hpp"
#include "quillon/models/client_web3_wallet.hpp"
#include "quillon/models/external_account_with_verification.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientUser {
  enum class Object { kUser };

  std::string id;
  Object object{};
  std::optional<std::string> username;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> image_url;
  bool has_image = false;
  std::optional<std::string> primary_email_address_id;
  std::optional<std::string> primary_phone_number_id;
  std::optional<std::string> primary_web3_wallet_id;
  bool password_enabled = false;
  bool two_factor_enabled = false;
  bool totp_enabled = false;
  bool backup_code_enabled = false;
  std::vector<ClientEmailAddress> email_addresses;
  std::vector<ClientPhoneNumber> phone_numbers;
  std::vector<ClientWeb3Wallet> web3_wallets;
  std::vector<ClientPasskey> passkeys;
  std::optional<std::vector<ClientOrganizationMembership>> organization_memberships;
  std::vector<ExternalAccountWithVerification> external_accounts;
  std::vector<ClientSamlAccount> saml_accounts;
  ThreeState<int64_t> password_last_updated_at;
  Metadata public_metadata;
  std::optional<Metadata> private_metadata;
  std::optional<Metadata> unsafe_metadata;
  std::optional<std::string> external_id;
  std::optional<int64_t> last_sign_in_at;
  bool banned = false;
  bool locked = false;
  std::optional<int64_t> lockout_expires_in_seconds;
  std::optional<int64_t> verification_attempts_remaining;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool delete_self_enabled = false;
  bool create_organization_enabled = false;
  std::optional<int64_t> create_organizations_limit;
  std::optional<int64_t> last_active_at;
  std::optional<int64_t> mfa_enabled_at;
  std::optional<int64_t> mfa_disabled_at;
  std::optional<int64_t> legal_accepted_at;
  std::optional<std::string> profile_image_url;

  static constexpr std::string_view kRecordName = "ClientUser";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("id", &ClientUser::id), field("object", &ClientUser::object),
        field("username", &ClientUser::username, codec::kMayBeNull),
        field("first_name", &ClientUser::first_name, codec::kMayBeNull),
        field("last_name", &ClientUser::last_name, codec::kMayBeNull),
        field("image_url", &ClientUser::image_url, codec::kSkipNone), field("has_image", &ClientUser::has_image),
        field("primary_email_address_id", &ClientUser::primary_email_address_id, codec::kMayBeNull),
        field("primary_phone_number_id", &ClientUser::primary_phone_number_id, codec::kMayBeNull),
        field("primary_web3_wallet_id", &ClientUser::primary_web3_wallet_id, codec::kMayBeNull),
        field("password_enabled", &ClientUser::password_enabled),
        field("two_factor_enabled", &ClientUser::two_factor_enabled), field("totp_enabled", &ClientUser::totp_enabled),
        field("backup_code_enabled", &ClientUser::backup_code_enabled),
        field("email_addresses", &ClientUser::email_addresses), field("phone_numbers", &ClientUser::phone_numbers),
        field("web3_wallets", &ClientUser::web3_wallets), field("passkeys", &ClientUser::passkeys),
        field("organization_memberships", &ClientUser::organization_memberships, codec::kSkipNone),
        field("external_accounts", &ClientUser::external_accounts), field("saml_accounts", &ClientUser::saml_accounts),
        field("password_last_updated_at", &ClientUser::password_last_updated_at),
        field("public_metadata", &ClientUser::public_metadata),
        field("private_metadata", &ClientUser::private_metadata, codec::kSkipNone),
        field("unsafe_metadata", &ClientUser::unsafe_metadata, codec::kSkipNone),
        field("external_id", &ClientUser::external_id, codec::kMayBeNull),
        field("last_sign_in_at", &ClientUser::last_sign_in_at, codec::kMayBeNull), field("banned", &ClientUser::banned),
        field("locked", &ClientUser::locked),
        field("lockout_expires_in_seconds", &ClientUser::lockout_expires_in_seconds, codec::kMayBeNull),
        field("verification_attempts_remaining", &ClientUser::verification_attempts_remaining, codec::kMayBeNull),
        field("created_at", &ClientUser::created_at), field("updated_at", &ClientUser::updated_at),
        field("delete_self_enabled", &ClientUser::delete_self_enabled),
        field("create_organization_enabled", &ClientUser::create_organization_enabled),
        field("create_organizations_limit", &ClientUser::create_organizations_limit, codec::kSkipNone),
        field("last_active_at", &ClientUser::last_active_at, codec::kMayBeNull),
        field("mfa_enabled_at", &ClientUser::mfa_enabled_at, codec::kMayBeNull),
        field("mfa_disabled_at", &ClientUser::mfa_disabled_at, codec::kMayBeNull),
        field("legal_accepted_at", &ClientUser::legal_accepted_at, codec::kMayBeNull),
        field("profile_image_url", &ClientUser::profile_image_url, codec::kSkipNone));
  }
  friend bool operator==(const ClientUser &a, const ClientUser &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientUser);

QUILLON_ENUM(vornelith::quillon::ClientUser::Object, kClosed, {vornelith::quillon::ClientUser::Object::kUser, "user"});

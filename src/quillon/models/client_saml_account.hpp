#pragma once
// One account of the signed-in user at a SAML identity provider.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_saml_account_verification.hpp"
#include "quillon/models/record.hpp"
#include "quillon/models/stubs_saml_connection_saml_account.hpp"

namespace vornelith::quillon {

struct ClientSamlAccount {
  enum class Object { kSamlAccount };

  std::string id;
  Object object{};
  std::string provider;
  bool active = false;
  std::string email_address;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> provider_user_id;
  Metadata public_metadata;
  std::optional<ClientSamlAccountVerification> verification;
  std::optional<StubsSamlConnectionSamlAccount> saml_connection;

  static constexpr std::string_view kRecordName = "ClientSamlAccount";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &ClientSamlAccount::id), field("object", &ClientSamlAccount::object),
                           field("provider", &ClientSamlAccount::provider), field("active", &ClientSamlAccount::active),
                           field("email_address", &ClientSamlAccount::email_address),
                           field("first_name", &ClientSamlAccount::first_name, codec::kMayBeNull),
                           field("last_name", &ClientSamlAccount::last_name, codec::kMayBeNull),
                           field("provider_user_id", &ClientSamlAccount::provider_user_id, codec::kMayBeNull),
                           field("public_metadata", &ClientSamlAccount::public_metadata),
                           field("verification", &ClientSamlAccount::verification, codec::kMayBeNull),
                           field("saml_connection", &ClientSamlAccount::saml_connection, codec::kMayBeNull));
  }
  friend bool operator==(const ClientSamlAccount &a, const ClientSamlAccount &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSamlAccount);

QUILLON_ENUM(vornelith::quillon::ClientSamlAccount::Object, kClosed,
             {vornelith::quillon::ClientSamlAccount::Object::kSamlAccount, "saml_account"});

#pragma once
// One account of the user at an external identity provider, with its
// verification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/external_account_with_verification_verification.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ExternalAccountWithVerification {
  enum class Object { kExternalAccount, kFacebookAccount, kGoogleAccount };

  Object object{};
  std::string id;
  std::string provider;
  std::string identification_id;
  std::string provider_user_id;
  std::string approved_scopes;
  std::string email_address;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> avatar_url;
  ThreeState<std::string> image_url;
  ThreeState<std::string> username;
  ThreeState<std::string> phone_number;
  std::map<std::string, Json> public_metadata;
  ThreeState<std::string> label;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<ExternalAccountWithVerificationVerification> verification;

  static constexpr std::string_view kRecordName = "ExternalAccountWithVerification";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &ExternalAccountWithVerification::object),
                           field("id", &ExternalAccountWithVerification::id),
                           field("provider", &ExternalAccountWithVerification::provider),
                           field("identification_id", &ExternalAccountWithVerification::identification_id),
                           field("provider_user_id", &ExternalAccountWithVerification::provider_user_id),
                           field("approved_scopes", &ExternalAccountWithVerification::approved_scopes),
                           field("email_address", &ExternalAccountWithVerification::email_address),
                           field("first_name", &ExternalAccountWithVerification::first_name),
                           field("last_name", &ExternalAccountWithVerification::last_name),
                           field("avatar_url", &ExternalAccountWithVerification::avatar_url, codec::kSkipNone),
                           field("image_url", &ExternalAccountWithVerification::image_url),
                           field("username", &ExternalAccountWithVerification::username),
                           field("phone_number", &ExternalAccountWithVerification::phone_number),
                           field("public_metadata", &ExternalAccountWithVerification::public_metadata),
                           field("label", &ExternalAccountWithVerification::label),
                           field("created_at", &ExternalAccountWithVerification::created_at),
                           field("updated_at", &ExternalAccountWithVerification::updated_at),
                           field("verification", &ExternalAccountWithVerification::verification, codec::kMayBeNull));
  }
  friend bool operator==(const ExternalAccountWithVerification &a, const ExternalAccountWithVerification &b) {
    return codec::fields_equal(a, b);
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ExternalAccountWithVerification);

QUILLON_ENUM(vornelith::quillon::ExternalAccountWithVerification::Object, kClosed,
             {vornelith::quillon::ExternalAccountWithVerification::Object::kExternalAccount, "external_account"},
             {vornelith::quillon::ExternalAccountWithVerification::Object::kFacebookAccount, "facebook_account"},
             {vornelith::quillon::ExternalAccountWithVerification::Object::kGoogleAccount, "google_account"});

#pragma once
// The sign-up attempt in progress.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_sign_up_verifications.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientSignUp {
  enum class Object { kSignUpAttempt };
  enum class Status { kAbandoned, kMissingRequirements, kComplete };

  Object object{};
  std::string id;
  Status status{};
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::vector<std::string> missing_fields;
  std::vector<std::string> unverified_fields;
  ClientSignUpVerifications verifications;
  std::optional<std::string> username;
  std::optional<std::string> email_address;
  std::optional<std::string> phone_number;
  std::optional<std::string> web3_wallet;
  bool password_enabled = false;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<Metadata> unsafe_metadata;
  std::optional<Metadata> public_metadata;
  bool custom_action = false;
  std::optional<std::string> external_id;
  std::optional<std::string> created_session_id;
  std::optional<std::string> created_user_id;
  int64_t abandon_at = 0;
  std::optional<int64_t> legal_accepted_at;

  static constexpr std::string_view kRecordName = "ClientSignUp";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &ClientSignUp::object), field("id", &ClientSignUp::id),
                           field("status", &ClientSignUp::status),
                           field("required_fields", &ClientSignUp::required_fields),
                           field("optional_fields", &ClientSignUp::optional_fields),
                           field("missing_fields", &ClientSignUp::missing_fields),
                           field("unverified_fields", &ClientSignUp::unverified_fields),
                           field("verifications", &ClientSignUp::verifications),
                           field("username", &ClientSignUp::username, codec::kMayBeNull),
                           field("email_address", &ClientSignUp::email_address, codec::kMayBeNull),
                           field("phone_number", &ClientSignUp::phone_number, codec::kMayBeNull),
                           field("web3_wallet", &ClientSignUp::web3_wallet, codec::kMayBeNull),
                           field("password_enabled", &ClientSignUp::password_enabled),
                           field("first_name", &ClientSignUp::first_name, codec::kMayBeNull),
                           field("last_name", &ClientSignUp::last_name, codec::kMayBeNull),
                           field("unsafe_metadata", &ClientSignUp::unsafe_metadata, codec::kSkipNone),
                           field("public_metadata", &ClientSignUp::public_metadata, codec::kSkipNone),
                           field("custom_action", &ClientSignUp::custom_action),
                           field("external_id", &ClientSignUp::external_id, codec::kMayBeNull),
                           field("created_session_id", &ClientSignUp::created_session_id, codec::kMayBeNull),
                           field("created_user_id", &ClientSignUp::created_user_id, codec::kMayBeNull),
                           field("abandon_at", &ClientSignUp::abandon_at),
                           field("legal_accepted_at", &ClientSignUp::legal_accepted_at, codec::kMayBeNull));
  }
  friend bool operator==(const ClientSignUp &a, const ClientSignUp &b) { return codec::fields_equal(a, b); }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientSignUp);

QUILLON_ENUM(vornelith::quillon::ClientSignUp::Object, kClosed,
             {vornelith::quillon::ClientSignUp::Object::kSignUpAttempt, "sign_up_attempt"});
QUILLON_ENUM(vornelith::quillon::ClientSignUp::Status, kClosed,
             {vornelith::quillon::ClientSignUp::Status::kAbandoned, "abandoned"},
             {vornelith::quillon::ClientSignUp::Status::kMissingRequirements, "missing_requirements"},
             {vornelith::quillon::ClientSignUp::Status::kComplete, "complete"});

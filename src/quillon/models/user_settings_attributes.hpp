#pragma once
// The attribute settings of the instance, one per attribute kind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_attribute.hpp"

namespace vornelith::quillon {

struct UserSettingsAttributes {
  UserSettingsAttribute email_address;
  UserSettingsAttribute phone_number;
  UserSettingsAttribute username;
  UserSettingsAttribute web3_wallet;
  UserSettingsAttribute first_name;
  UserSettingsAttribute last_name;
  UserSettingsAttribute password;
  UserSettingsAttribute authenticator_app;
  UserSettingsAttribute ticket;
  UserSettingsAttribute backup_code;
  UserSettingsAttribute passkey;

  static constexpr std::string_view kRecordName = "UserSettingsAttributes";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("email_address", &UserSettingsAttributes::email_address),
        field("phone_number", &UserSettingsAttributes::phone_number),
        field("username", &UserSettingsAttributes::username),
        field("web3_wallet", &UserSettingsAttributes::web3_wallet),
        field("first_name", &UserSettingsAttributes::first_name),
        field("last_name", &UserSettingsAttributes::last_name), field("password", &UserSettingsAttributes::password),
        field("authenticator_app", &UserSettingsAttributes::authenticator_app),
        field("ticket", &UserSettingsAttributes::ticket), field("backup_code", &UserSettingsAttributes::backup_code),
        field("passkey", &UserSettingsAttributes::passkey));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttributes);

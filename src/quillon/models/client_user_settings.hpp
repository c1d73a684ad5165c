#pragma once
// The instance's user settings: twelve settings records, carried whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_actions_settings.hpp"
#include "quillon/models/user_settings_attack_protection_settings.hpp"
#include "quillon/models/user_settings_attributes.hpp"
#include "quillon/models/user_settings_enterprise_sso.hpp"
#include "quillon/models/user_settings_passkey_settings.hpp"
#include "quillon/models/user_settings_password_settings.hpp"
#include "quillon/models/user_settings_restrictions.hpp"
#include "quillon/models/user_settings_sign_in.hpp"
#include "quillon/models/user_settings_sign_up.hpp"
#include "quillon/models/user_settings_socials.hpp"
#include "quillon/models/user_settings_username_settings.hpp"

namespace vornelith::quillon {

struct ClientUserSettings {
  UserSettingsAttributes attributes;
  UserSettingsSocials social;
  UserSettingsEnterpriseSso saml;
  UserSettingsEnterpriseSso enterprise_sso;
  UserSettingsSignIn sign_in;
  UserSettingsSignUp sign_up;
  UserSettingsRestrictions restrictions;
  UserSettingsPasswordSettings password_settings;
  UserSettingsUsernameSettings username_settings;
  UserSettingsActionsSettings actions;
  UserSettingsAttackProtectionSettings attack_protection;
  UserSettingsPasskeySettings passkey_settings;

  static constexpr std::string_view kRecordName = "ClientUserSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("attributes", &ClientUserSettings::attributes), field("social", &ClientUserSettings::social),
        field("saml", &ClientUserSettings::saml), field("enterprise_sso", &ClientUserSettings::enterprise_sso),
        field("sign_in", &ClientUserSettings::sign_in), field("sign_up", &ClientUserSettings::sign_up),
        field("restrictions", &ClientUserSettings::restrictions),
        field("password_settings", &ClientUserSettings::password_settings),
        field("username_settings", &ClientUserSettings::username_settings),
        field("actions", &ClientUserSettings::actions),
        field("attack_protection", &ClientUserSettings::attack_protection),
        field("passkey_settings", &ClientUserSettings::passkey_settings));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientUserSettings);

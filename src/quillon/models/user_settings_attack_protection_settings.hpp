#pragma once
// The attack-protection settings of the instance.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_attack_protection_settings_email_link.hpp"
#include "quillon/models/user_settings_attack_protection_settings_enumeration_protection.hpp"
#include "quillon/models/user_settings_attack_protection_settings_pii.hpp"
#include "quillon/models/user_settings_attack_protection_settings_user_lockout.hpp"

namespace vornelith::quillon {

struct UserSettingsAttackProtectionSettings {
  UserSettingsAttackProtectionSettingsUserLockout user_lockout;
  UserSettingsAttackProtectionSettingsPii pii;
  UserSettingsAttackProtectionSettingsEmailLink email_link;
  UserSettingsAttackProtectionSettingsEnumerationProtection enumeration_protection;

  static constexpr std::string_view kRecordName = "UserSettingsAttackProtectionSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("user_lockout", &UserSettingsAttackProtectionSettings::user_lockout),
        field("pii", &UserSettingsAttackProtectionSettings::pii),
        field("email_link", &UserSettingsAttackProtectionSettings::email_link),
        field("enumeration_protection", &UserSettingsAttackProtectionSettings::enumeration_protection));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttackProtectionSettings);

#pragma once
// The protection of personal data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsAttackProtectionSettingsPii {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "UserSettingsAttackProtectionSettingsPii";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &UserSettingsAttackProtectionSettingsPii::enabled));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttackProtectionSettingsPii);

#pragma once
// The user lockout.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsAttackProtectionSettingsUserLockout {
  bool enabled = false;
  int64_t max_attempts = 0;
  int64_t duration_in_minutes = 0;

  static constexpr std::string_view kRecordName = "UserSettingsAttackProtectionSettingsUserLockout";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("enabled", &UserSettingsAttackProtectionSettingsUserLockout::enabled),
        field("max_attempts", &UserSettingsAttackProtectionSettingsUserLockout::max_attempts),
        field("duration_in_minutes", &UserSettingsAttackProtectionSettingsUserLockout::duration_in_minutes));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttackProtectionSettingsUserLockout);

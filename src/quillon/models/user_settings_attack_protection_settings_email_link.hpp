#pragma once
// The e-mail link rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsAttackProtectionSettingsEmailLink {
  bool require_same_client = false;

  static constexpr std::string_view kRecordName = "UserSettingsAttackProtectionSettingsEmailLink";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("require_same_client", &UserSettingsAttackProtectionSettingsEmailLink::require_same_client));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttackProtectionSettingsEmailLink);

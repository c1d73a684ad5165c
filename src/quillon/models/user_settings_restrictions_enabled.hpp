#pragma once
// One restriction switch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsRestrictionsEnabled {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "UserSettingsRestrictionsEnabled";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &UserSettingsRestrictionsEnabled::enabled));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsRestrictionsEnabled);

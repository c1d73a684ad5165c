#pragma once
// The instance's username settings; either length may be null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsUsernameSettings {
  std::optional<int64_t> min_length;
  std::optional<int64_t> max_length;
  bool allow_extended_special_characters = false;

  static constexpr std::string_view kRecordName = "UserSettingsUsernameSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("min_length", &UserSettingsUsernameSettings::min_length, codec::kMayBeNull),
        field("max_length", &UserSettingsUsernameSettings::max_length, codec::kMayBeNull),
        field("allow_extended_special_characters", &UserSettingsUsernameSettings::allow_extended_special_characters));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsUsernameSettings);

#pragma once
// The instance's password policy as the service states it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsPasswordSettings {
  bool disable_hibp = false;
  int64_t min_length = 0;
  int64_t max_length = 0;
  bool require_special_char = false;
  bool require_numbers = false;
  bool require_uppercase = false;
  bool require_lowercase = false;
  bool show_zxcvbn = false;
  int64_t min_zxcvbn_strength = 0;
  bool enforce_hibp_on_sign_in = false;
  std::string allowed_special_characters;

  static constexpr std::string_view kRecordName = "UserSettingsPasswordSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("disable_hibp", &UserSettingsPasswordSettings::disable_hibp),
        field("min_length", &UserSettingsPasswordSettings::min_length),
        field("max_length", &UserSettingsPasswordSettings::max_length),
        field("require_special_char", &UserSettingsPasswordSettings::require_special_char),
        field("require_numbers", &UserSettingsPasswordSettings::require_numbers),
        field("require_uppercase", &UserSettingsPasswordSettings::require_uppercase),
        field("require_lowercase", &UserSettingsPasswordSettings::require_lowercase),
        field("show_zxcvbn", &UserSettingsPasswordSettings::show_zxcvbn),
        field("min_zxcvbn_strength", &UserSettingsPasswordSettings::min_zxcvbn_strength),
        field("enforce_hibp_on_sign_in", &UserSettingsPasswordSettings::enforce_hibp_on_sign_in),
        field("allowed_special_characters", &UserSettingsPasswordSettings::allowed_special_characters));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsPasswordSettings);

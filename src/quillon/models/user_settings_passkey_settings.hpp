#pragma once
// The instance's passkey settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsPasskeySettings {
  bool allow_autofill = false;
  bool show_sign_in_button = false;

  static constexpr std::string_view kRecordName = "UserSettingsPasskeySettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("allow_autofill", &UserSettingsPasskeySettings::allow_autofill),
                           field("show_sign_in_button", &UserSettingsPasskeySettings::show_sign_in_button));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsPasskeySettings);

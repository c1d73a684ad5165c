#pragma once
// The instance's sign-in settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"
#include "quillon/models/user_settings_sign_in_second_factor.hpp"

namespace vornelith::quillon {

struct UserSettingsSignIn {
  UserSettingsSignInSecondFactor second_factor;

  static constexpr std::string_view kRecordName = "UserSettingsSignIn";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("second_factor", &UserSettingsSignIn::second_factor));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsSignIn);

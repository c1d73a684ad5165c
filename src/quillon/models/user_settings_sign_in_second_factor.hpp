#pragma once
// Whether sign-in requires a second factor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsSignInSecondFactor {
  bool required = false;

  static constexpr std::string_view kRecordName = "UserSettingsSignInSecondFactor";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("required", &UserSettingsSignInSecondFactor::required));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsSignInSecondFactor);

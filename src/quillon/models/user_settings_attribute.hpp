#pragma once
// How the instance treats one kind of user attribute.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsAttribute {
  bool enabled = false;
  bool required = false;
  bool used_for_first_factor = false;
  std::vector<std::string> first_factors;
  bool used_for_second_factor = false;
  std::vector<std::string> second_factors;
  std::vector<std::string> verifications;
  bool verify_at_sign_up = false;

  static constexpr std::string_view kRecordName = "UserSettingsAttribute";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &UserSettingsAttribute::enabled),
                           field("required", &UserSettingsAttribute::required),
                           field("used_for_first_factor", &UserSettingsAttribute::used_for_first_factor),
                           field("first_factors", &UserSettingsAttribute::first_factors),
                           field("used_for_second_factor", &UserSettingsAttribute::used_for_second_factor),
                           field("second_factors", &UserSettingsAttribute::second_factors),
                           field("verifications", &UserSettingsAttribute::verifications),
                           field("verify_at_sign_up", &UserSettingsAttribute::verify_at_sign_up));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsAttribute);

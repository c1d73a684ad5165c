#pragma once
// One single sign-on switch (the user settings' `saml` and `enterprise_sso`).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsEnterpriseSso {
  bool enabled = false;

  static constexpr std::string_view kRecordName = "UserSettingsEnterpriseSso";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &UserSettingsEnterpriseSso::enabled));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsEnterpriseSso);

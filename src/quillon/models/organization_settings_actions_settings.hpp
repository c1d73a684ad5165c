#pragma once
// The organisation actions settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct OrganizationSettingsActionsSettings {
  bool admin_delete = false;

  static constexpr std::string_view kRecordName = "OrganizationSettingsActionsSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("admin_delete", &OrganizationSettingsActionsSettings::admin_delete));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::OrganizationSettingsActionsSettings);

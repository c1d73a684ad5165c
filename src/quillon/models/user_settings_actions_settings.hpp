#pragma once
// What users may do themselves.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsActionsSettings {
  bool delete_self = false;
  bool create_organization = false;
  std::optional<int64_t> create_organizations_limit;

  static constexpr std::string_view kRecordName = "UserSettingsActionsSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("delete_self", &UserSettingsActionsSettings::delete_self),
                           field("create_organization", &UserSettingsActionsSettings::create_organization),
                           field("create_organizations_limit", &UserSettingsActionsSettings::create_organizations_limit,
                                 codec::kMayBeNull));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsActionsSettings);

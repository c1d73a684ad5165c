#pragma once
// The instance's organisation settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/organization_settings_actions_settings.hpp"
#include "quillon/models/organization_settings_domains_settings.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientOrganizationSettings {
  bool enabled = false;
  int64_t max_allowed_memberships = 0;
  OrganizationSettingsActionsSettings actions;
  OrganizationSettingsDomainsSettings domains;
  std::string creator_role;

  static constexpr std::string_view kRecordName = "ClientOrganizationSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &ClientOrganizationSettings::enabled),
                           field("max_allowed_memberships", &ClientOrganizationSettings::max_allowed_memberships),
                           field("actions", &ClientOrganizationSettings::actions),
                           field("domains", &ClientOrganizationSettings::domains),
                           field("creator_role", &ClientOrganizationSettings::creator_role));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientOrganizationSettings);

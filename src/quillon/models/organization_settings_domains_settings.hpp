#pragma once
// The organisation domain settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct OrganizationSettingsDomainsSettings {
  enum class EnrollmentModes { kManualInvitation, kAutomaticInvitation, kAutomaticSuggestion };

  bool enabled = false;
  std::vector<EnrollmentModes> enrollment_modes;
  std::string default_role;

  static constexpr std::string_view kRecordName = "OrganizationSettingsDomainsSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("enabled", &OrganizationSettingsDomainsSettings::enabled),
                           field("enrollment_modes", &OrganizationSettingsDomainsSettings::enrollment_modes),
                           field("default_role", &OrganizationSettingsDomainsSettings::default_role));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::OrganizationSettingsDomainsSettings);

QUILLON_ENUM(vornelith::quillon::OrganizationSettingsDomainsSettings::EnrollmentModes, kClosed,
             {vornelith::quillon::OrganizationSettingsDomainsSettings::EnrollmentModes::kManualInvitation,
              "manual_invitation"},
             {vornelith::quillon::OrganizationSettingsDomainsSettings::EnrollmentModes::kAutomaticInvitation,
              "automatic_invitation"},
             {vornelith::quillon::OrganizationSettingsDomainsSettings::EnrollmentModes::kAutomaticSuggestion,
              "automatic_suggestion"});

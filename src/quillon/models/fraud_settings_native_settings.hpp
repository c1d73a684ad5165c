#pragma once
// The fraud settings of native clients.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct FraudSettingsNativeSettings {
  enum class DeviceAttestationMode { kDisabled, kOnboarding, kEnforced };

  DeviceAttestationMode device_attestation_mode{};

  static constexpr std::string_view kRecordName = "FraudSettingsNativeSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("device_attestation_mode", &FraudSettingsNativeSettings::device_attestation_mode));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::FraudSettingsNativeSettings);

QUILLON_ENUM(vornelith::quillon::FraudSettingsNativeSettings::DeviceAttestationMode, kClosed,
             {vornelith::quillon::FraudSettingsNativeSettings::DeviceAttestationMode::kDisabled, "disabled"},
             {vornelith::quillon::FraudSettingsNativeSettings::DeviceAttestationMode::kOnboarding, "onboarding"},
             {vornelith::quillon::FraudSettingsNativeSettings::DeviceAttestationMode::kEnforced, "enforced"});

#pragma once
// The instance's fraud protection settings; the tag is written only when it was read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/fraud_settings_native_settings.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientFraudSettings {
  enum class Object { kFraudSettings };

  std::optional<Object> object;
  FraudSettingsNativeSettings native;

  static constexpr std::string_view kRecordName = "ClientFraudSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("object", &ClientFraudSettings::object, codec::kSkipNone),
                           field("native", &ClientFraudSettings::native));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientFraudSettings);

QUILLON_ENUM(vornelith::quillon::ClientFraudSettings::Object, kClosed,
             {vornelith::quillon::ClientFraudSettings::Object::kFraudSettings, "fraud_settings"});

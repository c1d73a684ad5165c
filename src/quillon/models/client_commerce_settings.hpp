#pragma once
// The instance's commerce settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_commerce_settings_billing.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientCommerceSettings {
  ClientCommerceSettingsBilling billing;

  static constexpr std::string_view kRecordName = "ClientCommerceSettings";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("billing", &ClientCommerceSettings::billing));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientCommerceSettings);

#pragma once
// The instance's environment: its settings records and two flags, every key optional.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_api_keys_settings.hpp"
#include "quillon/models/client_auth_config.hpp"
#include "quillon/models/client_commerce_settings.hpp"
#include "quillon/models/client_display_config.hpp"
#include "quillon/models/client_fraud_settings.hpp"
#include "quillon/models/client_organization_settings.hpp"
#include "quillon/models/client_user_settings.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientEnvironment {
  std::optional<ClientAuthConfig> auth_config;
  std::optional<ClientDisplayConfig> display_config;
  std::optional<ClientUserSettings> user_settings;
  std::optional<ClientOrganizationSettings> organization_settings;
  std::optional<ClientFraudSettings> fraud_settings;
  std::optional<ClientCommerceSettings> commerce_settings;
  std::optional<ClientApiKeysSettings> api_keys_settings;
  std::optional<bool> client_debug_mode;
  std::optional<bool> maintenance_mode;

  static constexpr std::string_view kRecordName = "ClientEnvironment";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("auth_config", &ClientEnvironment::auth_config, codec::kSkipNone),
                           field("display_config", &ClientEnvironment::display_config, codec::kSkipNone),
                           field("user_settings", &ClientEnvironment::user_settings, codec::kSkipNone),
                           field("organization_settings", &ClientEnvironment::organization_settings, codec::kSkipNone),
                           field("fraud_settings", &ClientEnvironment::fraud_settings, codec::kSkipNone),
                           field("commerce_settings", &ClientEnvironment::commerce_settings, codec::kSkipNone),
                           field("api_keys_settings", &ClientEnvironment::api_keys_settings, codec::kSkipNone),
                           field("client_debug_mode", &ClientEnvironment::client_debug_mode, codec::kSkipNone),
                           field("maintenance_mode", &ClientEnvironment::maintenance_mode, codec::kSkipNone));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientEnvironment);

#pragma once
// The instance's billing settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/client_commerce_settings_billing_user.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientCommerceSettingsBilling {
  std::optional<bool> enabled;
  ThreeState<std::string> stripe_publishable_key;
  std::optional<bool> has_paid_user_plans;
  std::optional<bool> has_paid_org_plans;
  std::optional<ClientCommerceSettingsBillingUser> user;
  std::optional<ClientCommerceSettingsBillingUser> organization;

  static constexpr std::string_view kRecordName = "ClientCommerceSettingsBilling";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("enabled", &ClientCommerceSettingsBilling::enabled, codec::kSkipNone),
        field("stripe_publishable_key", &ClientCommerceSettingsBilling::stripe_publishable_key),
        field("has_paid_user_plans", &ClientCommerceSettingsBilling::has_paid_user_plans, codec::kSkipNone),
        field("has_paid_org_plans", &ClientCommerceSettingsBilling::has_paid_org_plans, codec::kSkipNone),
        field("user", &ClientCommerceSettingsBilling::user, codec::kSkipNone),
        field("organization", &ClientCommerceSettingsBilling::organization, codec::kSkipNone));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientCommerceSettingsBilling);

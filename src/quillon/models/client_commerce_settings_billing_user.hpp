#pragma once
// The billing settings of one kind of payer (users or organisations).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientCommerceSettingsBillingUser {
  std::optional<bool> enabled;
  std::optional<bool> has_paid_plans;

  static constexpr std::string_view kRecordName = "ClientCommerceSettingsBillingUser";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("enabled", &ClientCommerceSettingsBillingUser::enabled, codec::kSkipNone),
        field("has_paid_plans", &ClientCommerceSettingsBillingUser::has_paid_plans, codec::kSkipNone));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientCommerceSettingsBillingUser);

#pragma once
// The instance's sign-up settings. Its CaptchaWidgetType also serves the
// display configuration's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct UserSettingsSignUp {
  enum class CaptchaWidgetType { kSmart, kInvisible };
  enum class Mode { kPublic, kRestricted, kWaitlist };

  bool captcha_enabled = false;
  CaptchaWidgetType captcha_widget_type{};
  bool custom_action_required = false;
  bool progressive = false;
  Mode mode{};
  bool legal_consent_enabled = false;

  static constexpr std::string_view kRecordName = "UserSettingsSignUp";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("captcha_enabled", &UserSettingsSignUp::captcha_enabled),
                           field("captcha_widget_type", &UserSettingsSignUp::captcha_widget_type),
                           field("custom_action_required", &UserSettingsSignUp::custom_action_required),
                           field("progressive", &UserSettingsSignUp::progressive),
                           field("mode", &UserSettingsSignUp::mode),
                           field("legal_consent_enabled", &UserSettingsSignUp::legal_consent_enabled));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::UserSettingsSignUp);

QUILLON_ENUM(vornelith::quillon::UserSettingsSignUp::CaptchaWidgetType, kClosed,
             {vornelith::quillon::UserSettingsSignUp::CaptchaWidgetType::kSmart, "smart"},
             {vornelith::quillon::UserSettingsSignUp::CaptchaWidgetType::kInvisible, "invisible"});
QUILLON_ENUM(vornelith::quillon::UserSettingsSignUp::Mode, kClosed,
             {vornelith::quillon::UserSettingsSignUp::Mode::kPublic, "public"},
             {vornelith::quillon::UserSettingsSignUp::Mode::kRestricted, "restricted"},
             {vornelith::quillon::UserSettingsSignUp::Mode::kWaitlist, "waitlist"});

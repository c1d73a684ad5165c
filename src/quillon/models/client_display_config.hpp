#pragma once
// How the instance presents itself: names, theme, page addresses, images and captcha.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/models/image.hpp"
#include "quillon/models/record.hpp"

namespace vornelith::quillon {

struct ClientDisplayConfig {
  enum class Object { kDisplayConfig };
  enum class InstanceEnvironmentType { kProduction, kDevelopment, kStaging };
  enum class PreferredSignInStrategy { kPassword, kOtp };
  enum class CaptchaWidgetType { kSmart, kInvisible };
  enum class CaptchaProvider { kTurnstile };

  Object object{};
  std::string id;
  InstanceEnvironmentType instance_environment_type{};
  std::string application_name;
  Json theme;
  PreferredSignInStrategy preferred_sign_in_strategy{};
  ThreeState<std::string> logo_image_url;
  ThreeState<std::string> favicon_image_url;
  std::string home_url;
  std::string sign_in_url;
  std::string sign_up_url;
  std::string user_profile_url;
  std::string waitlist_url;
  std::string after_sign_in_url;
  std::string after_sign_up_url;
  std::string after_sign_out_one_url;
  std::string after_sign_out_all_url;
  std::string after_switch_session_url;
  std::string after_join_waitlist_url;
  std::string organization_profile_url;
  std::string create_organization_url;
  std::string after_leave_organization_url;
  std::string after_create_organization_url;
  std::string logo_link_url;
  std::optional<std::string> support_email;
  bool branded = false;
  bool experimental_force_oauth_first = false;
  std::optional<std::string> clerk_js_version;
  bool show_devmode_warning = false;
  std::optional<std::string> google_one_tap_client_id;
  std::optional<std::string> help_url;
  std::optional<std::string> privacy_policy_url;
  std::optional<std::string> terms_url;
  std::optional<std::string> logo_url;
  std::optional<std::string> favicon_url;
  std::optional<Image> logo_image;
  std::optional<Image> favicon_image;
  std::optional<std::string> captcha_public_key;
  std::optional<CaptchaWidgetType> captcha_widget_type;
  std::optional<std::string> captcha_public_key_invisible;
  std::optional<CaptchaProvider> captcha_provider;
  std::vector<std::string> captcha_oauth_bypass;
  ThreeState<bool> captcha_heartbeat;

  static constexpr std::string_view kRecordName = "ClientDisplayConfig";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("object", &ClientDisplayConfig::object), field("id", &ClientDisplayConfig::id),
        field("instance_environment_type", &ClientDisplayConfig::instance_environment_type),
        field("application_name", &ClientDisplayConfig::application_name), field("theme", &ClientDisplayConfig::theme),
        field("preferred_sign_in_strategy", &ClientDisplayConfig::preferred_sign_in_strategy),
        field("logo_image_url", &ClientDisplayConfig::logo_image_url),
        field("favicon_image_url", &ClientDisplayConfig::favicon_image_url),
        field("home_url", &ClientDisplayConfig::home_url), field("sign_in_url", &ClientDisplayConfig::sign_in_url),
        field("sign_up_url", &ClientDisplayConfig::sign_up_url),
        field("user_profile_url", &ClientDisplayConfig::user_profile_url),
        field("waitlist_url", &ClientDisplayConfig::waitlist_url),
        field("after_sign_in_url", &ClientDisplayConfig::after_sign_in_url),
        field("after_sign_up_url", &ClientDisplayConfig::after_sign_up_url),
        field("after_sign_out_one_url", &ClientDisplayConfig::after_sign_out_one_url),
        field("after_sign_out_all_url", &ClientDisplayConfig::after_sign_out_all_url),
        field("after_switch_session_url", &ClientDisplayConfig::after_switch_session_url),
        field("after_join_waitlist_url", &ClientDisplayConfig::after_join_waitlist_url),
        field("organization_profile_url", &ClientDisplayConfig::organization_profile_url),
        field("create_organization_url", &ClientDisplayConfig::create_organization_url),
        field("after_leave_organization_url", &ClientDisplayConfig::after_leave_organization_url),
        field("after_create_organization_url", &ClientDisplayConfig::after_create_organization_url),
        field("logo_link_url", &ClientDisplayConfig::logo_link_url),
        field("support_email", &ClientDisplayConfig::support_email, codec::kMayBeNull),
        field("branded", &ClientDisplayConfig::branded),
        field("experimental_force_oauth_first", &ClientDisplayConfig::experimental_force_oauth_first),
        field("clerk_js_version", &ClientDisplayConfig::clerk_js_version, codec::kMayBeNull),
        field("show_devmode_warning", &ClientDisplayConfig::show_devmode_warning),
        field("google_one_tap_client_id", &ClientDisplayConfig::google_one_tap_client_id, codec::kMayBeNull),
        field("help_url", &ClientDisplayConfig::help_url, codec::kMayBeNull),
        field("privacy_policy_url", &ClientDisplayConfig::privacy_policy_url, codec::kMayBeNull),
        field("terms_url", &ClientDisplayConfig::terms_url, codec::kMayBeNull),
        field("logo_url", &ClientDisplayConfig::logo_url, codec::kMayBeNull),
        field("favicon_url", &ClientDisplayConfig::favicon_url, codec::kMayBeNull),
        field("logo_image", &ClientDisplayConfig::logo_image, codec::kMayBeNull),
        field("favicon_image", &ClientDisplayConfig::favicon_image, codec::kMayBeNull),
        field("captcha_public_key", &ClientDisplayConfig::captcha_public_key, codec::kMayBeNull),
        field("captcha_widget_type", &ClientDisplayConfig::captcha_widget_type, codec::kMayBeNull),
        field("captcha_public_key_invisible", &ClientDisplayConfig::captcha_public_key_invisible, codec::kMayBeNull),
        field("captcha_provider", &ClientDisplayConfig::captcha_provider, codec::kMayBeNull),
        field("captcha_oauth_bypass", &ClientDisplayConfig::captcha_oauth_bypass),
        field("captcha_heartbeat", &ClientDisplayConfig::captcha_heartbeat));
  }
};

}  // namespace vornelith::quillon

VORNELITH_CODEC_EXTERN(vornelith::quillon::ClientDisplayConfig);

QUILLON_ENUM(vornelith::quillon::ClientDisplayConfig::Object, kClosed,
             {vornelith::quillon::ClientDisplayConfig::Object::kDisplayConfig, "display_config"});
QUILLON_ENUM(vornelith::quillon::ClientDisplayConfig::InstanceEnvironmentType, kClosed,
             {vornelith::quillon::ClientDisplayConfig::InstanceEnvironmentType::kProduction, "production"},
             {vornelith::quillon::ClientDisplayConfig::InstanceEnvironmentType::kDevelopment, "development"},
             {vornelith::quillon::ClientDisplayConfig::InstanceEnvironmentType::kStaging, "staging"});
QUILLON_ENUM(vornelith::quillon::ClientDisplayConfig::PreferredSignInStrategy, kClosed,
             {vornelith::quillon::ClientDisplayConfig::PreferredSignInStrategy::kPassword, "password"},
             {vornelith::quillon::ClientDisplayConfig::PreferredSignInStrategy::kOtp, "otp"});
QUILLON_ENUM(vornelith::quillon::ClientDisplayConfig::CaptchaWidgetType, kClosed,
             {vornelith::quillon::ClientDisplayConfig::CaptchaWidgetType::kSmart, "smart"},
             {vornelith::quillon::ClientDisplayConfig::CaptchaWidgetType::kInvisible, "invisible"});
QUILLON_ENUM(vornelith::quillon::ClientDisplayConfig::CaptchaProvider, kClosed,
             {vornelith::quillon::ClientDisplayConfig::CaptchaProvider::kTurnstile, "turnstile"});

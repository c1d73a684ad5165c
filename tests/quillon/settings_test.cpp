#include <gtest/gtest.h>

#include "record_cases.hpp"

#include "quillon/models/fraud_settings_native_settings.hpp"
#include "quillon/models/organization_settings_actions_settings.hpp"
#include "quillon/models/organization_settings_domains_settings.hpp"
#include "quillon/models/user_settings_actions_settings.hpp"
#include "quillon/models/user_settings_attack_protection_settings.hpp"
#include "quillon/models/user_settings_attributes.hpp"
#include "quillon/models/user_settings_enterprise_sso.hpp"
#include "quillon/models/user_settings_passkey_settings.hpp"
#include "quillon/models/user_settings_password_settings.hpp"
#include "quillon/models/user_settings_restrictions.hpp"
#include "quillon/models/user_settings_sign_in.hpp"
#include "quillon/models/user_settings_sign_up.hpp"
#include "quillon/models/user_settings_socials.hpp"
#include "quillon/models/user_settings_username_settings.hpp"

namespace vornelith::quillon {
namespace {

using testing::Case;
using testing::check_cases;
using testing::round_trip;
using testing::text_failure;

TEST(SettingsTest, PinnedOutputsByteForByte) {
  UserSettingsSignUp sign_up{true, UserSettingsSignUp::CaptchaWidgetType::kSmart, false, true,
                             UserSettingsSignUp::Mode::kWaitlist, false};
  EXPECT_EQ(write_text(sign_up),
            R"({"captcha_enabled":true,"captcha_widget_type":"smart","custom_action_required":false,"progressive":true,"mode":"waitlist","legal_consent_enabled":false})");
  EXPECT_EQ(write_text(UserSettingsSignIn{{true}}), R"({"second_factor":{"required":true}})");
  EXPECT_EQ(write_text(UserSettingsActionsSettings{false, true, std::nullopt}),
            R"({"delete_self":false,"create_organization":true,"create_organizations_limit":null})");
  EXPECT_EQ(write_text(UserSettingsUsernameSettings{4, std::nullopt, false}),
            R"({"min_length":4,"max_length":null,"allow_extended_special_characters":false})");
  UserSettingsRestrictions restrictions;
  restrictions.blocklist.enabled = true;
  EXPECT_EQ(write_text(restrictions),
            R"({"allowlist":{"enabled":false},"blocklist":{"enabled":true},"allowlist_blocklist_disabled_on_sign_in":{"enabled":false},"block_email_subaddresses":{"enabled":false},"block_disposable_email_domains":{"enabled":false}})");
  using Modes = OrganizationSettingsDomainsSettings::EnrollmentModes;
  EXPECT_EQ(write_text(OrganizationSettingsDomainsSettings{true, {Modes::kManualInvitation, Modes::kAutomaticSuggestion}, ""}),
            R"({"enabled":true,"enrollment_modes":["manual_invitation","automatic_suggestion"],"default_role":""})");
  EXPECT_EQ(write_text(FraudSettingsNativeSettings{FraudSettingsNativeSettings::DeviceAttestationMode::kEnforced}),
            R"({"device_attestation_mode":"enforced"})");
  // The tree writer gives the same bytes.
  EXPECT_EQ(write_json_text(write_tree(restrictions)), write_text(restrictions));
}

TEST(SettingsTest, SocialProvidersInTableOrder) {
  const char* social = R"({"enabled":true,"required":false,"authenticatable":true,"block_email_subaddresses":false,"strategy":"s","not_selectable":false,"deprecated":false})";
  const char* providers[] = {
      "oauth_apple",     "oauth_atlassian", "oauth_bitbucket",   "oauth_box",       "oauth_coinbase",      "oauth_custom_mock",
      "oauth_discord",   "oauth_dropbox",   "oauth_enstall",     "oauth_expressen", "oauth_facebook",      "oauth_github",
      "oauth_gitlab",    "oauth_google",    "oauth_hubspot",     "oauth_huggingface", "oauth_instagram",   "oauth_line",
      "oauth_linear",    "oauth_linkedin",  "oauth_linkedin_oidc", "oauth_microsoft", "oauth_mock",        "oauth_notion",
      "oauth_slack",     "oauth_spotify",   "oauth_tiktok",      "oauth_twitch",    "oauth_twitter",       "oauth_x",
      "oauth_xero"};
  static_assert(std::size(providers) == 31);
  // Given in reverse order with an unknown provider among them; written in the table's order.
  std::string input = "{";
  for (size_t i = std::size(providers); i-- > 0;) input += std::string("\"") + providers[i] + "\":" + social + ",";
  input += std::string(R"("oauth_unknown":)") + social + "}";
  std::string expected = "{";
  for (size_t i = 0; i < std::size(providers); ++i) expected += std::string(i ? "," : "") + "\"" + providers[i] + "\":" + social;
  expected += "}";
  EXPECT_EQ(round_trip<UserSettingsSocials>(input), expected);

  check_cases<UserSettingsSocials>({
      {"{}", "{}"},
      {R"({"oauth_google":null,"oauth_new":[1,{"x":null}],"oauth_old":{}})", "{}"},
      {R"({"oauth_github":"x"})", "error: invalid type: string \"x\", expected struct UserSettingsSocial"},
      {R"({"oauth_slack":{"enabled":true,"required":false,"authenticatable":true,"block_email_subaddresses":false,"strategy":"s","not_selectable":false}})",
       "error: missing field `deprecated`"},
  });
  EXPECT_EQ(read_text<UserSettingsSocials>("{}").oauth_google, std::nullopt);
  std::string twice = std::string(R"({"oauth_github":null,"oauth_github":)") + social + "}";
  EXPECT_THROW(read_text<UserSettingsSocials>(twice), ReadError);
}

TEST(SettingsTest, EdgeCasesOfEachTable) {
  const std::string seven = R"("enabled":true,"required":false,"authenticatable":true,"block_email_subaddresses":false,"strategy":"","not_selectable":false,"deprecated":true)";
  check_cases<UserSettingsSocial>({
      {"{}", "error: missing field `enabled`"},
      {R"({"enabled":true,"authenticatable":true})", "error: missing field `required`"},
      {("{" + seven + R"(,"zz":1})").c_str(), ("{" + seven + "}").c_str()},
      {("{" + seven + R"(,"logo_url":null,"name":null})").c_str(), ("{" + seven + R"(,"logo_url":null})").c_str()},
      {("{" + seven + R"(,"logo_url":"u","name":"n"})").c_str(), ("{" + seven + R"(,"name":"n","logo_url":"u"})").c_str()},
      {R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"enabled":null})", "error: invalid type: null, expected a boolean"},
  });
  const std::string attribute = R"({"enabled":true,"required":false,"used_for_first_factor":true,"first_factors":["a","a",""],"used_for_second_factor":false,"second_factors":[],"verifications":["v"],"verify_at_sign_up":true})";
  std::string attributes = "{";
  for (const char* k : {"email_address", "phone_number", "username", "web3_wallet", "first_name", "last_name", "password",
                        "authenticator_app", "ticket", "backup_code", "passkey"})
    attributes += std::string(attributes.size() > 1 ? "," : "") + "\"" + k + "\":" + attribute;
  check_cases<UserSettingsAttribute>({
      {attribute.c_str(), attribute.c_str()},
      {R"({"enabled":true,"used_for_first_factor":true})", "error: missing field `required`"},
      {R"({"first_factors":null})", "error: invalid type: null, expected a sequence"},
      {R"({"second_factors":[1]})", "error: invalid type: integer `1`, expected a string"},
  });
  check_cases<UserSettingsAttributes>({
      {"{}", "error: missing field `email_address`"},
      {(attributes + R"(,"extra":null})").c_str(), (attributes + "}").c_str()},
      {R"({"phone_number":null})", "error: invalid type: null, expected struct UserSettingsAttribute"},
  });
  EXPECT_NE(std::string(text_failure<UserSettingsAttributes>(attributes + R"(,"passkey":{}})")).find("duplicate field `passkey`"),
            std::string::npos);
  check_cases<UserSettingsSignUp>({
      {"{}", "error: missing field `captcha_enabled`"},
      {R"({"captcha_enabled":true,"captcha_widget_type":"smart","custom_action_required":true})", "error: missing field `progressive`"},
      {R"({"mode":"Public"})", "error: unknown variant `Public`, expected one of `public`, `restricted`, `waitlist`"},
      {R"({"mode":"open"})", "error: unknown variant `open`, expected one of `public`, `restricted`, `waitlist`"},
      {R"({"captcha_widget_type":"turnstile"})", "error: unknown variant `turnstile`, expected `smart` or `invisible`"},
      {R"({"x":1,"legal_consent_enabled":true,"mode":"waitlist","progressive":false,"custom_action_required":false,"captcha_widget_type":"invisible","captcha_enabled":false})",
       R"({"captcha_enabled":false,"captcha_widget_type":"invisible","custom_action_required":false,"progressive":false,"mode":"waitlist","legal_consent_enabled":true})"},
  });
  check_cases<UserSettingsSignIn>({
      {"{}", "error: missing field `second_factor`"},
      {R"({"second_factor":{}})", "error: missing field `required`"},
      {R"({"second_factor":null})", "error: invalid type: null, expected struct UserSettingsSignInSecondFactor"},
      {R"([[true]])", R"({"second_factor":{"required":true}})"},
  });
  check_cases<UserSettingsPasswordSettings>({
      {R"({"disable_hibp":false,"min_length":-1,"max_length":0,"require_special_char":true,"require_numbers":true,"require_uppercase":false,"require_lowercase":false,"show_zxcvbn":true,"min_zxcvbn_strength":9223372036854775807,"enforce_hibp_on_sign_in":false,"allowed_special_characters":""})",
       R"({"disable_hibp":false,"min_length":-1,"max_length":0,"require_special_char":true,"require_numbers":true,"require_uppercase":false,"require_lowercase":false,"show_zxcvbn":true,"min_zxcvbn_strength":9223372036854775807,"enforce_hibp_on_sign_in":false,"allowed_special_characters":""})"},
      {R"({"disable_hibp":false,"min_length":8.0})", "error: invalid type: floating point `8.0`, expected i64"},
      {R"({"disable_hibp":false,"min_length":"8"})", "error: invalid type: string \"8\", expected i64"},
      {R"({"disable_hibp":false})", "error: missing field `min_length`"},
  });
  check_cases<UserSettingsUsernameSettings>({
      {R"({"min_length":null,"max_length":null,"allow_extended_special_characters":true})",
       R"({"min_length":null,"max_length":null,"allow_extended_special_characters":true})"},
      {R"({"min_length":null,"allow_extended_special_characters":true})", "error: missing field `max_length`"},
  });
  check_cases<UserSettingsActionsSettings>({
      {R"({"delete_self":true,"create_organization":false,"create_organizations_limit":5})",
       R"({"delete_self":true,"create_organization":false,"create_organizations_limit":5})"},
      {R"({"delete_self":true,"create_organization":false})", "error: missing field `create_organizations_limit`"},
  });
  EXPECT_EQ(text_failure<UserSettingsActionsSettings>(
                R"({"delete_self":true,"create_organization":false,"create_organizations_limit":null,"create_organizations_limit":5})"),
            "duplicate field `create_organizations_limit` at line 1 column 110");
  // An element of null: text wants a value, a tree a string or map.
  EXPECT_EQ(text_failure<OrganizationSettingsDomainsSettings>(R"({"enabled":true,"enrollment_modes":[null]})"),
            "expected value at line 1 column 40");
  check_cases<UserSettingsEnterpriseSso>({{"{}", "error: missing field `enabled`"},
                                          {R"({"enabled":"true"})", "error: invalid type: string \"true\", expected a boolean"}});
  check_cases<UserSettingsPasskeySettings>({{R"({"show_sign_in_button":true})", "error: missing field `allow_autofill`"}});
  check_cases<UserSettingsRestrictions>({
      {"{}", "error: missing field `allowlist`"},
      {R"({"allowlist":true})", "error: invalid type: boolean `true`, expected struct UserSettingsRestrictionsEnabled"},
      {R"({"allowlist":{}})", "error: missing field `enabled`"},
  });
  check_cases<UserSettingsAttackProtectionSettings>({
      {"{}", "error: missing field `user_lockout`"},
      {R"({"user_lockout":{"enabled":true,"max_attempts":0,"duration_in_minutes":-1},"pii":{"enabled":true,"x":[]},"email_link":{"require_same_client":false,"enabled":true},"enumeration_protection":{"enabled":false}})",
       R"({"user_lockout":{"enabled":true,"max_attempts":0,"duration_in_minutes":-1},"pii":{"enabled":true},"email_link":{"require_same_client":false},"enumeration_protection":{"enabled":false}})"},
      {R"({"user_lockout":{"enabled":true}})", "error: missing field `max_attempts`"},
      {R"({"user_lockout":{"enabled":true,"max_attempts":1.5}})", "error: invalid type: floating point `1.5`, expected i64"},
  });
  check_cases<UserSettingsAttackProtectionSettingsEmailLink>({{R"({"enabled":true})", "error: missing field `require_same_client`"}});
  check_cases<OrganizationSettingsDomainsSettings>({
      {"{}", "error: missing field `enabled`"},
      {R"({"enabled":true})", "error: missing field `enrollment_modes`"},
      {R"({"default_role":"r","enrollment_modes":["automatic_invitation","automatic_invitation"],"enabled":false,"x":1})",
       R"({"enabled":false,"enrollment_modes":["automatic_invitation","automatic_invitation"],"default_role":"r"})"},
      {R"({"enabled":true,"enrollment_modes":["Manual_invitation"]})",
       "error: unknown variant `Manual_invitation`, expected one of `manual_invitation`, `automatic_invitation`, `automatic_suggestion`"},
      {R"({"enabled":true,"enrollment_modes":["automatic"]})",
       "error: unknown variant `automatic`, expected one of `manual_invitation`, `automatic_invitation`, `automatic_suggestion`"},
      {R"({"enabled":true,"enrollment_modes":[],"default_role":null})", "error: invalid type: null, expected a string"},
  });
  check_cases<OrganizationSettingsActionsSettings>({{"{}", "error: missing field `admin_delete`"},
                                                    {R"({"admin_delete":1})", "error: invalid type: integer `1`, expected a boolean"}});
  check_cases<FraudSettingsNativeSettings>({
      {"{}", "error: missing field `device_attestation_mode`"},
      {R"({"device_attestation_mode":"Enforced"})", "error: unknown variant `Enforced`, expected one of `disabled`, `onboarding`, `enforced`"},
      {R"({"device_attestation_mode":"strict"})", "error: unknown variant `strict`, expected one of `disabled`, `onboarding`, `enforced`"},
      {R"({"device_attestation_mode":{"onboarding":null}})", R"({"device_attestation_mode":"onboarding"})"},
      {R"(["disabled"])", R"({"device_attestation_mode":"disabled"})"},
      {"[]", "error: invalid length 0, expected struct FraudSettingsNativeSettings with 1 element"},
  });
}

}  // namespace
}  // namespace vornelith::quillon

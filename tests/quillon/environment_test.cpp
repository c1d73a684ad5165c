// The instance's environment: the fixture both ways, and the edge cases of its settings records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_cases.hpp"
#include "quillon/models/client_environment.hpp"
#include "record_cases.hpp"

namespace vornelith::quillon {
namespace {

using testing::failure;
using testing::fixture_text;
using testing::fixture_tree;
using testing::ordered;
using testing::positional;
using testing::round_trip;
using testing::shuffled;
using testing::text_of;
using testing::with;
using testing::without;

struct Row {
  std::string input;
  std::string result;  // the written text, or "error: " and the message
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(round_trip<T>(r.input), r.result) << T::kRecordName << " " << r.input;
}

std::string error(const std::string& message) { return "error: " + message; }

TEST(EnvironmentTest, FixtureReadsBothWaysAndWritesInTableOrder) {
  const std::string text = fixture_text("environment.json");
  const Json tree = fixture_tree("environment.json");
  const std::string canonical = text_of(tree);
  const auto from_text = read_text<ClientEnvironment>(text);
  const auto from_tree = read_tree<ClientEnvironment>(tree);
  EXPECT_EQ(write_text(from_text), canonical);
  EXPECT_EQ(write_text(from_tree), canonical);
  EXPECT_EQ(codec::dump(write_tree(from_tree)), canonical);
  EXPECT_EQ(write_text(read_text<ClientEnvironment>(write_text(from_text))), canonical);

  const Json reordered = shuffled(tree);
  ASSERT_NE(text_of(reordered), canonical);
  EXPECT_EQ(write_text(read_text<ClientEnvironment>(text_of(reordered))), canonical);
  EXPECT_EQ(write_text(read_tree<ClientEnvironment>(reordered)), canonical);

  // A copy is deep.
  ClientEnvironment copy = from_text;
  copy.display_config->theme["general"]["color"] = "#000000";
  copy.user_settings->social.oauth_github.reset();
  copy.commerce_settings->billing.user->enabled = true;
  EXPECT_EQ(write_text(from_text), canonical);
  EXPECT_NE(write_text(copy), canonical);
}

TEST(EnvironmentTest, EnvironmentKeysAreAllOptional) {
  const Json env = fixture_tree("environment.json");
  const std::string nine_nulls = "[null,null,null,null,null,null,null,null,null]";
  check_rows<ClientEnvironment>({
      {"{}", "{}"},
      {R"({"maintenance_mode":null,"client_debug_mode":null})", "{}"},
      {R"({"maintenance_mode":false})", R"({"maintenance_mode":false})"},
      {R"({"maintenance_mode":"false"})", error("invalid type: string \"false\", expected a boolean")},
      {R"({"auth_config":null})", "{}"},
      {R"({"auth_config":"x"})", error("invalid type: string \"x\", expected struct ClientAuthConfig")},
      {R"({"organization_settings":{}})", error("missing field `enabled`")},
      {text_of(Json{{"auth_config", without(env["auth_config"], {"id"})}}), error("missing field `id`")},
      {R"({"fraud_settings":{"native":{"device_attestation_mode":"disabled"}}})",
       R"({"fraud_settings":{"native":{"device_attestation_mode":"disabled"}}})"},
      {R"({"maintenance_mode":true,"user_settings":)" + text_of(env["user_settings"]) + "}",
       R"({"user_settings":)" + text_of(env["user_settings"]) + R"(,"maintenance_mode":true})"},
      {nine_nulls, "{}"},
      {"[null,null,null,null,null,null,null,null]",
       error("invalid length 8, expected struct ClientEnvironment with 9 elements")},
      {"null", error("invalid type: null, expected struct ClientEnvironment")},
  });
  EXPECT_EQ(failure<ClientEnvironment>("[null,null,null,null,null,null,null,null,null,null]"), "trailing characters");
  EXPECT_EQ(failure<ClientEnvironment>(R"({"client_debug_mode":null,"client_debug_mode":true})"),
            "duplicate field `client_debug_mode`");
  // Unknown keys, repeated or differing from a known one only in case, are skipped.
  EXPECT_EQ(write_text(read_text<ClientEnvironment>(R"({"Maintenance_mode":1,"x":2,"x":3})")), "{}");
}

TEST(EnvironmentTest, DisplayConfiguration) {
  const Json full = fixture_tree("environment.json")["display_config"];
  ASSERT_EQ(full.size(), 43u);
  const Json required = without(full, {"logo_image_url", "favicon_image_url", "captcha_heartbeat"});
  EXPECT_EQ(Json::parse(round_trip<ClientDisplayConfig>(text_of(required))).size(), 40u);
  check_rows<ClientDisplayConfig>({
      {text_of(required), text_of(required)},
      {"{}", error("missing field `object`")},
      {text_of(without(required, {"captcha_provider"})), error("missing field `captcha_provider`")},
      {text_of(without(required, {"support_email", "home_url"})), error("missing field `home_url`")},
      {text_of(with(required, "instance_environment_type", "Production")),
       error("unknown variant `Production`, expected one of `production`, `development`, `staging`")},
      {text_of(with(required, "instance_environment_type", Json::parse(R"({"staging":null})"))),
       text_of(with(required, "instance_environment_type", "staging"))},
      {text_of(with(required, "theme", nullptr)), text_of(with(required, "theme", nullptr))},
      {text_of(with(required, "theme", Json::parse(R"([{"z":1,"a":[2]},3])"))),
       text_of(with(required, "theme", Json::parse(R"([{"z":1,"a":[2]},3])")))},
      {text_of(with(required, "captcha_widget_type", nullptr)), text_of(with(required, "captcha_widget_type", nullptr))},
      {text_of(with(required, "captcha_widget_type", "visible")),
       error("unknown variant `visible`, expected `smart` or `invisible`")},
      {text_of(with(required, "captcha_provider", "recaptcha")),
       error("unknown variant `recaptcha`, expected `turnstile`")},
      {text_of(with(required, "logo_image", nullptr)), text_of(with(required, "logo_image", nullptr))},
      {text_of(with(required, "branded", nullptr)), error("invalid type: null, expected a boolean")},
      {text_of(with(required, "captcha_oauth_bypass", Json::array())),
       text_of(with(required, "captcha_oauth_bypass", Json::array()))},
      {text_of(with(required, "logo_image_url", nullptr)), text_of(ordered(with(required, "logo_image_url", nullptr), full))},
      {positional(full, 42), text_of(without(full, {"captcha_heartbeat"}))},
      {positional(full, 41), error("invalid length 41, expected struct ClientDisplayConfig with 43 elements")},
      {positional(full, 7), error("invalid length 8, expected struct ClientDisplayConfig with 43 elements")},
  });
  // An enum of the wrong kind: text wants a value, a tree a string or map.
  EXPECT_EQ(failure<ClientDisplayConfig>(text_of(with(required, "captcha_widget_type", 1))), "expected value");
  try {
    read_tree<ClientDisplayConfig>(with(required, "captcha_widget_type", 1));
    ADD_FAILURE() << "an integer read as a captcha widget type";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected string or map");
  }
}

TEST(EnvironmentTest, AuthenticationConfigurationAndSettings) {
  const Json env = fixture_tree("environment.json");
  const Json auth = env["auth_config"];
  ASSERT_EQ(auth.size(), 20u);
  const Json no_cookieless = without(auth, {"cookieless_dev"});
  EXPECT_EQ(Json::parse(round_trip<ClientAuthConfig>(text_of(no_cookieless))).size(), 19u);
  check_rows<ClientAuthConfig>({
      {text_of(with(auth, "cookieless_dev", nullptr)), text_of(no_cookieless)},
      {text_of(without(auth, {"claimed_at"})), error("missing field `claimed_at`")},
      {text_of(with(auth, "claimed_at", -3)), text_of(with(auth, "claimed_at", -3))},
      {text_of(with(auth, "claimed_at", 1.0)), error("invalid type: floating point `1.0`, expected i64")},
      {text_of(with(auth, "first_name", "Required")),
       error("unknown variant `Required`, expected one of `on`, `off`, `required`")},
      {text_of(with(auth, "first_name", Json::parse(R"({"off":null})"))), text_of(with(auth, "first_name", "off"))},
      {text_of(with(auth, "object", "environment")), error("unknown variant `environment`, expected `auth_config`")},
      {text_of(with(auth, "identification_requirements", Json::parse("[[]]"))),
       text_of(with(auth, "identification_requirements", Json::parse("[[]]")))},
      {text_of(with(auth, "identification_requirements", Json::parse(R"(["email_address"])"))),
       error("invalid type: string \"email_address\", expected a sequence")},
      {text_of(with(auth, "first_factors", nullptr)), error("invalid type: null, expected a sequence")},
      {text_of(without(auth, {"id", "test_mode"})), error("missing field `id`")},
      {positional(auth, 19), error("invalid length 19, expected struct ClientAuthConfig with 20 elements")},
  });

  const Json billing = env["commerce_settings"]["billing"];
  check_rows<ClientCommerceSettingsBilling>({
      {"{}", "{}"},
      {R"({"stripe_publishable_key":null})", R"({"stripe_publishable_key":null})"},
      {R"({"enabled":null,"user":null})", "{}"},
      {R"({"user":{}})", R"({"user":{}})"},
      {positional(billing, 6), text_of(billing)},
      {"[]", error("invalid length 0, expected struct ClientCommerceSettingsBilling with 6 elements")},
      {"[true]", error("invalid length 2, expected struct ClientCommerceSettingsBilling with 6 elements")},
  });
  check_rows<ClientCommerceSettings>({
      {"{}", error("missing field `billing`")},
      {R"({"billing":null})", error("invalid type: null, expected struct ClientCommerceSettingsBilling")},
  });
  check_rows<ClientCommerceSettingsBillingUser>({
      {R"({"enabled":null,"has_paid_plans":false})", R"({"has_paid_plans":false})"},
      {"[null]", error("invalid length 1, expected struct ClientCommerceSettingsBillingUser with 2 elements")},
  });
  check_rows<ClientOrganizationSettings>({
      {text_of(without(env["organization_settings"], {"creator_role"})), error("missing field `creator_role`")},
      {text_of(with(env["organization_settings"], "max_allowed_memberships", nullptr)),
       error("invalid type: null, expected i64")},
  });
  check_rows<ClientApiKeysSettings>({{R"({"enabled":true,"more":1})", R"({"enabled":true})"},
                                     {"[]", error("invalid length 0, expected struct ClientApiKeysSettings with 1 element")}});
  check_rows<ClientFraudSettings>({
      {R"({"object":null,"native":{"device_attestation_mode":"enforced"}})",
       R"({"native":{"device_attestation_mode":"enforced"}})"},
      {R"({"object":"fraud","native":{"device_attestation_mode":"enforced"}})",
       error("unknown variant `fraud`, expected `fraud_settings`")},
      {R"({"object":"fraud_settings"})", error("missing field `native`")},
  });

  const Json user_settings = env["user_settings"];
  check_rows<ClientUserSettings>({
      {text_of(without(user_settings, {"passkey_settings"})), error("missing field `passkey_settings`")},
      {text_of(without(user_settings, {"actions", "attributes"})), error("missing field `attributes`")},
      {text_of(with(user_settings, "saml", nullptr)), error("invalid type: null, expected struct UserSettingsEnterpriseSso")},
      {text_of(with(user_settings, "saml", Json::parse(R"({"enabled":true,"idp":"x"})"))),
       text_of(with(user_settings, "saml", Json::parse(R"({"enabled":true})")))},
      {positional(user_settings, 11), error("invalid length 11, expected struct ClientUserSettings with 12 elements")},
  });
}

}  // namespace
}  // namespace vornelith::quillon

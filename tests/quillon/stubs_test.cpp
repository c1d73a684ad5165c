#include <gtest/gtest.h>

#include "record_cases.hpp"

#include "quillon/models/external_account_with_verification.hpp"
#include "quillon/models/stubs_identification_link.hpp"
#include "quillon/models/stubs_saml_connection_saml_account.hpp"
#include "quillon/models/stubs_sign_in_factor.hpp"
#include "quillon/models/stubs_sign_up_verification.hpp"
#include "quillon/models/stubs_verification_admin.hpp"
#include "quillon/models/stubs_verification_backup_code.hpp"
#include "quillon/models/stubs_verification_from_oauth.hpp"
#include "quillon/models/stubs_verification_google_one_tap.hpp"
#include "quillon/models/stubs_verification_invitation.hpp"
#include "quillon/models/stubs_verification_link.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_passkey.hpp"
#include "quillon/models/stubs_verification_password.hpp"
#include "quillon/models/stubs_verification_saml.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_totp.hpp"
#include "quillon/models/stubs_verification_web3_signature.hpp"

namespace vornelith::quillon {
namespace {

// A union of stubs as the client's second-factor verification has them.
struct SecondFactor : codec::Untagged<StubsVerificationOtp, StubsVerificationTotp, StubsVerificationTicket, StubsVerificationBackupCode> {
  static constexpr std::string_view kUnionName = "SecondFactor";
};
// One whose members are told apart by their strategies alone.
struct EmailAddressLike : codec::Untagged<StubsVerificationOtp, StubsVerificationInvitation, StubsVerificationLink> {
  static constexpr std::string_view kUnionName = "EmailAddressLike";
};
// As the sign-up's external-account verification orders them: OAuth's free-text strategy takes a
// ticket's value too.
struct ExternalAccountLike : codec::Untagged<StubsVerificationOauth, StubsVerificationTicket> {
  static constexpr std::string_view kUnionName = "ExternalAccountLike";
};

using testing::Case;
using testing::check_cases;
using testing::round_trip;
using testing::text_failure;

TEST(StubsTest, VerificationRecordsOfCodesLinksPasskeysWeb3OauthSaml) {
  check_cases<StubsVerificationOtp>({
      {R"({"status":"verified","strategy":"email_code","expire_at":1})", R"({"status":"verified","strategy":"email_code","expire_at":1})"},
      {R"({"expire_at":1,"attempts":null,"strategy":"phone_code","status":"failed","object":"verification_otp","id":"x"})",
       R"({"object":"verification_otp","status":"failed","strategy":"phone_code","attempts":null,"expire_at":1})"},
      {R"({"status":"verified","strategy":"email_code","expire_at":null})", "error: invalid type: null, expected i64"},
      {R"({"status":"verified","strategy":"email_code"})", "error: missing field `expire_at`"},
      {R"({"object":"verification_email_link","status":"verified","strategy":"email_code","expire_at":1})",
       "error: unknown variant `verification_email_link`, expected `verification_otp`"},
      {R"({"status":"verified","strategy":"totp","expire_at":1})",
       "error: unknown variant `totp`, expected one of `phone_code`, `email_code`, `reset_password_email_code`, `reset_password_phone_code`"},
      {R"({"expire_at":1})", "error: missing field `status`"},
      {R"({"status":{"verified":null},"strategy":"email_code","expire_at":18446744073709551615})",
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"status":"verified","strategy":"email_code","expire_at":9223372036854775807,"attempts":-1})",
       R"({"status":"verified","strategy":"email_code","attempts":-1,"expire_at":9223372036854775807})"},
      {R"({"status":"verified","strategy":"email_code","expire_at":1,"attempts":2.5})", "error: invalid type: floating point `2.5`, expected i64"},
      {R"([null,"verified","email_code",3000000000,1])", R"({"status":"verified","strategy":"email_code","attempts":3000000000,"expire_at":1})"},
      // cut off at the three-state attempts: the length names the first field still needed
      {R"([null,"verified","email_code"])", "error: invalid length 4, expected struct StubsVerificationOtp with 5 elements"},
  });
  check_cases<StubsVerificationLink>({
      {R"({"status":"expired","strategy":"email_link","expire_at":1,"verified_at_client":null})",
       R"({"status":"expired","strategy":"email_link","expire_at":1})"},
  });
  check_cases<StubsVerificationPasskey>({
      {R"({"status":"verified","strategy":"passkey","expire_at":1,"nonce":null})", R"({"status":"verified","strategy":"passkey","expire_at":1})"},
      {R"({"status":"verified","strategy":"passkey"})", "error: missing field `expire_at`"},
  });
  check_cases<StubsVerificationWeb3Signature>({
      {R"({"status":"verified","strategy":"web3_okx_wallet_signature","nonce":null,"expire_at":null})",
       R"({"status":"verified","strategy":"web3_okx_wallet_signature","expire_at":null,"nonce":null})"},
  });
  check_cases<StubsVerificationFromOauth>({
      {R"({"status":"verified","strategy":"from_oauth_github"})", R"({"status":"verified","strategy":"Unknown"})"},
      {R"({"status":"verified","strategy":"FROM_OAUTH_APPLE"})", R"({"status":"verified","strategy":"Unknown"})"},
      {R"({"status":"unverified","strategy":"from_oauth_apple"})", R"({"status":"unverified","strategy":"from_oauth_apple"})"},
      {R"({"status":"expired","strategy":"from_oauth_apple"})", "error: unknown variant `expired`, expected `verified` or `unverified`"},
  });
  check_cases<StubsVerificationOauth>({
      {R"({"status":"transferable","strategy":"oauth_google","error":null,"expire_at":1})",
       R"({"status":"transferable","strategy":"oauth_google","error":null,"expire_at":1})"},
      {R"({"status":"verified","strategy":null,"expire_at":1})", "error: invalid type: null, expected a string"},
      {R"({"status":"verified","strategy":"s","error":{"message":"m","code":"c"},"expire_at":1})", "error: missing field `long_message`"},
  });
  check_cases<StubsVerificationSaml>({
      {R"({"status":"transferable","strategy":"saml","error":null,"attempts":1,"expire_at":2})",
       R"({"status":"transferable","strategy":"saml","expire_at":2,"attempts":1})"},
      {R"({"status":"verified","strategy":"saml","error":{"message":"m","long_message":"l","code":"c","meta":null}})",
       R"({"status":"verified","strategy":"saml","error":{"message":"m","long_message":"l","code":"c"}})"},
  });
  check_cases<StubsVerificationGoogleOneTap>({
      {R"({"attempts":1,"expire_at":2,"status":"verified","strategy":"google_one_tap"})",
       R"({"status":"verified","strategy":"google_one_tap","expire_at":2,"attempts":1})"},
      {R"({"status":"failed","strategy":"google_one_tap"})", "error: unknown variant `failed`, expected `unverified` or `verified`"},
  });

  auto absent = read_text<StubsVerificationOauth>(R"({"status":"verified","strategy":"s","expire_at":1})");
  auto null_error = read_text<StubsVerificationOauth>(R"({"status":"verified","strategy":"s","expire_at":1,"error":null})");
  EXPECT_NE(absent, null_error);
  auto saml_absent = read_text<StubsVerificationSaml>(R"({"status":"verified","strategy":"saml"})");
  auto saml_null = read_text<StubsVerificationSaml>(R"({"status":"verified","strategy":"saml","external_verification_redirect_url":null})");
  EXPECT_NE(saml_absent, saml_null);
  auto meta_ab = read_text<StubsVerificationSaml>(
      R"({"status":"verified","strategy":"saml","error":{"message":"m","long_message":"l","code":"c","meta":{"a":1,"b":2}}})");
  auto meta_ba = read_text<StubsVerificationSaml>(
      R"({"status":"verified","strategy":"saml","error":{"message":"m","long_message":"l","code":"c","meta":{"b":2,"a":1}}})");
  EXPECT_EQ(meta_ab, meta_ba);
}

TEST(StubsTest, VerificationRecordsOfPasswordBackupTotpAdminTicket) {
  check_cases<StubsVerificationPassword>({
      {R"({"status":"verified","strategy":"password","attempts":null,"object":null})", R"({"status":"verified","strategy":"password","attempts":null})"},
      {"{}", "error: missing field `status`"},
      {"5", "error: invalid type: integer `5`, expected struct StubsVerificationPassword"},
      {R"([null,"verified"])", "error: invalid length 2, expected struct StubsVerificationPassword with 5 elements"},
  });
  check_cases<StubsVerificationAdmin>({
      {R"({"status":"verified","strategy":"admin"})", R"({"status":"verified","strategy":"admin"})"},
      {R"({"status":"unverified","strategy":"admin"})", "error: unknown variant `unverified`, expected `verified`"},
  });
  check_cases<StubsVerificationInvitation>({{R"({"status":"unverified","strategy":"invitation"})", "error: unknown variant `unverified`, expected `verified`"}});
  check_cases<StubsVerificationTicket>({
      {R"({"status":"expired","strategy":"ticket"})", R"({"status":"expired","strategy":"ticket"})"},
      {R"({"status":"failed","strategy":"ticket"})", "error: unknown variant `failed`, expected one of `unverified`, `verified`, `expired`"},
  });
  check_cases<StubsVerificationTotp>({{R"({"status":"verified","strategy":"backup_code"})", "error: unknown variant `backup_code`, expected `totp`"}});
  check_cases<StubsVerificationBackupCode>({{R"(["verification_backup_code","unverified","backup_code",1])",
                                             R"({"object":"verification_backup_code","status":"unverified","strategy":"backup_code","attempts":1})"}});
  auto admin = read_text<StubsVerificationAdmin>(R"({"status":"verified","strategy":"admin","attempts":null})");
  EXPECT_NE(admin, read_text<StubsVerificationAdmin>(R"({"status":"verified","strategy":"admin"})"));
  EXPECT_EQ(diagnostic_text(admin),
            "StubsVerificationAdmin { object: None, status: Verified, strategy: Admin, attempts: Some(None), expire_at: None }");
}

TEST(StubsTest, UnionOfStubsPicksTheFirstThatReads) {
  struct UnionCase {
    const char* input;
    size_t member;  // or npos: the union's failure
  };
  const UnionCase cases[] = {
      {R"({"status":"verified","strategy":"totp"})", 1},
      {R"({"status":"verified","strategy":"phone_code","expire_at":1})", 0},
      {R"({"status":"verified","strategy":"phone_code"})", std::string::npos},  // no expiry: no member takes it
      {R"({"status":"expired","strategy":"ticket"})", 2},
      {R"({"status":"verified","strategy":"backup_code"})", 3},
      {R"({"status":"verified","strategy":"totp","strategy":"totp"})", std::string::npos},
      {R"([null,"verified","totp"])", 1},
  };
  for (const auto& c : cases) {
    if (c.member == std::string::npos) {
      try {
        read_text<SecondFactor>(c.input);
        ADD_FAILURE() << c.input;
      } catch (const ReadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("data did not match any variant of untagged enum SecondFactor at line 1 column ", 0), 0u)
            << e.what();
      }
      continue;
    }
    auto u = read_text<SecondFactor>(c.input);
    EXPECT_EQ(u.value.index(), c.member) << c.input;
  }
  // An e-mail link's value without its marker, expiry and a code strategy: only the link reads it.
  auto link = read_text<EmailAddressLike>(R"({"status":"verified","strategy":"email_link","expire_at":1})");
  EXPECT_EQ(link.value.index(), 2u);
  // Two members accept: the first.
  auto both = read_text<ExternalAccountLike>(R"({"status":"verified","strategy":"ticket","expire_at":1})");
  EXPECT_EQ(both.value.index(), 0u);
  EXPECT_EQ(read_text<ExternalAccountLike>(R"({"status":"verified","strategy":"ticket"})").value.index(), 1u);
  auto invitation = read_text<EmailAddressLike>(R"({"status":"verified","strategy":"invitation"})");
  EXPECT_EQ(invitation.value.index(), 1u);
  EXPECT_EQ(write_text(invitation), R"({"status":"verified","strategy":"invitation"})");
  EXPECT_EQ(diagnostic_text(invitation),
            "StubsVerificationInvitation(StubsVerificationInvitation { object: None, status: Verified, strategy: Invitation, "
            "attempts: None, expire_at: None })");
}

TEST(StubsTest, RelatedStubs) {
  check_cases<StubsIdentificationLink>({
      {R"({"type":"oauth_github","id":"i"})", R"({"type":"Unknown","id":"i"})"},
      {R"({"id":"i","type":"saml"})", R"({"type":"saml","id":"i"})"},
      {R"({"type":"saml"})", "error: missing field `id`"},
  });
  check_cases<StubsSignUpVerification>({
      {R"({"next_action":"","supported_strategies":[]})", R"({"next_action":"","supported_strategies":[]})"},
      {R"({"next_action":"x","supported_strategies":[]})", "error: unknown variant `x`, expected one of `needs_prepare`, `needs_attempt`, ``"},
      {R"(["needs_attempt"])", "error: invalid length 1, expected struct StubsSignUpVerification with 2 elements"},
  });
  check_cases<StubsSamlConnectionSamlAccount>({
      {R"({"id":"i","name":"n","active":true,"provider":"p","sync_user_attributes":false,"allow_subdomains":null,"created_at":1,"updated_at":2})",
       R"({"id":"i","name":"n","active":true,"provider":"p","sync_user_attributes":false,"created_at":1,"updated_at":2})"},
      {R"({"id":"i","name":"n","active":true,"provider":"p","created_at":1,"updated_at":2})", "error: missing field `sync_user_attributes`"},
  });
  check_cases<StubsSignInFactor>({
      {R"({"strategy":"oauth_linkedin","primary":null,"default":null})", R"({"strategy":"Unknown","primary":null})"},
      {R"({"strategy":"google_one_tap","default":false,"safe_identifier":"s"})", R"({"strategy":"google_one_tap","safe_identifier":"s","default":false})"},
      {R"(["password",null,null,null,null,null,null,null])", "error: invalid length 8, expected struct StubsSignInFactor with 9 elements"},
  });
  // null in a closed enum: the tree reader wants a string or map, the text reader a value
  EXPECT_THROW(read_tree<StubsSignUpVerification>(Json::parse(R"({"next_action":null,"supported_strategies":[]})")), ReadError);
  EXPECT_THROW(read_text<StubsSignUpVerification>(R"({"next_action":null,"supported_strategies":[]})"), ReadError);
  EXPECT_EQ(read_text<StubsSignInFactor>(R"({"strategy":"oauth_linkedin"})"), read_text<StubsSignInFactor>(R"({"strategy":"oauth_x"})"));
  EXPECT_NE(read_text<StubsSignInFactor>(R"({"strategy":"totp"})"), read_text<StubsSignInFactor>(R"({"strategy":"totp","default":false})"));
  EXPECT_NE(read_text<StubsSignInFactor>(R"({"strategy":"totp"})"),
            read_text<StubsSignInFactor>(R"({"strategy":"totp","external_verification_redirect_url":null})"));
  EXPECT_NE(read_text<StubsSignUpVerification>(R"({"next_action":"","supported_strategies":["a","b"]})"),
            read_text<StubsSignUpVerification>(R"({"next_action":"","supported_strategies":["b","a"]})"));
  std::string twice = text_failure<StubsSignInFactor>(R"({"strategy":"totp","strategy":"totp"})");
  EXPECT_EQ(twice.rfind("duplicate field `strategy` at line 1 column ", 0), 0u) << twice;
}

const std::string kAccountHead =
    R"({"object":"google_account","id":"i","provider":"p","identification_id":"d","provider_user_id":"u","approved_scopes":"s","email_address":"e","first_name":"f","last_name":"l",)";

TEST(StubsTest, ExternalAccountAndItsTaggedVerification) {
  const std::string tail = R"("public_metadata":{},"created_at":1,"updated_at":2)";
  check_cases<ExternalAccountWithVerification>({
      {(kAccountHead + tail + R"(,"verification":null})").c_str(), (kAccountHead + tail + R"(,"verification":null})").c_str()},
      {(kAccountHead + tail + "}").c_str(), "error: missing field `verification`"},
      {(kAccountHead + R"("avatar_url":null,"image_url":null,"label":"x",)" + tail + R"(,"verification":null})").c_str(),
       (kAccountHead + R"("image_url":null,"public_metadata":{},"label":"x","created_at":1,"updated_at":2,"verification":null})").c_str()},
      {R"({"object":"github_account"})", "error: unknown variant `github_account`, expected one of `external_account`, `facebook_account`, `google_account`"},
      {"{}", "error: missing field `object`"},
      {(kAccountHead + R"("public_metadata":{"z":{"b":1,"a":[1.5]},"y":null},"created_at":1,"updated_at":2,"verification":{"status":"verified","strategy":"google_one_tap","object":"verification_google_one_tap","expire_at":null,"attempts":null}})").c_str(),
       (kAccountHead + R"("public_metadata":{"y":null,"z":{"b":1,"a":[1.5]}},"created_at":1,"updated_at":2,"verification":{"object":"verification_google_one_tap","status":"verified","strategy":"google_one_tap","expire_at":null,"attempts":null}})").c_str()},
  });

  using Verification = ExternalAccountWithVerificationVerification;
  const Case unions[] = {
      {R"({"status":"verified","strategy":"oauth_google","expire_at":1,"attempts":null,"object":"verification_oauth"})",
       R"({"object":"verification_oauth","status":"verified","strategy":"oauth_google","expire_at":1,"attempts":null})"},
      {R"({"status":"verified","strategy":"google_one_tap","expire_at":null,"attempts":null})", "error: missing field `object`"},
      {R"({"object":"verification_otp","status":"verified"})",
       "error: unknown variant `verification_otp`, expected `verification_oauth` or `verification_google_one_tap`"},
      {R"({"object":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"({"object":"verification_google_one_tap","status":"verified","strategy":"google_one_tap","attempts":null})",
       "error: missing field `expire_at`"},
      {R"({"object":"verification_oauth","status":"verified","strategy":"s","expire_at":1})", "error: missing field `attempts`"},
      {R"(["verification_google_one_tap",null,"unverified","google_one_tap",5,null,null])",
       R"({"object":"verification_google_one_tap","status":"unverified","strategy":"google_one_tap","expire_at":5,"attempts":null,"verified_at_client":null})"},
      {R"(["verification_google_one_tap",null,"unverified","google_one_tap"])",
       "error: invalid length 3, expected struct VerificationGoogleOneTap with 7 elements"},
      {"[]", "error: missing field `object`"},
      {"\"verification_oauth\"", "error: invalid type: string \"verification_oauth\", expected internally tagged enum ExternalAccountWithVerificationVerification"},
  };
  for (const auto& c : unions) EXPECT_EQ(round_trip<Verification>(c.input), c.result) << c.input;
  std::string twice;
  try {
    read_text<Verification>(R"({"object":"verification_oauth","object":"verification_oauth"})");
  } catch (const ReadError& e) {
    twice = e.what();
  }
  EXPECT_EQ(twice, "duplicate field `object` at line 1 column 39");
  // The member's own marker is the tag: written first and once.
  Verification held{VerificationOauth{VerificationOauth::Object::kVerificationOauth, VerificationOauth::Status::kFailed, "s", {}, {}, 1, 2, {}}};
  EXPECT_EQ(write_text(held), R"({"object":"verification_oauth","status":"failed","strategy":"s","expire_at":1,"attempts":2})");
  EXPECT_EQ(write_json_text(write_tree(held)), write_text(held));
  // Inside the buffered value an enum of another kind wants a string or map, from text too.
  std::string member_enum;
  try {
    read_text<Verification>(R"({"object":"verification_oauth","status":5,"strategy":"s","expire_at":1,"attempts":2})");
  } catch (const ReadError& e) {
    member_enum = e.what();
  }
  EXPECT_EQ(member_enum.rfind("invalid type: integer `5`, expected string or map at line 1 column ", 0), 0u) << member_enum;

  auto a = read_text<ExternalAccountWithVerification>(kAccountHead + R"("public_metadata":{"a":1,"b":2},"created_at":1,"updated_at":2,"verification":null})");
  auto b = read_text<ExternalAccountWithVerification>(kAccountHead + R"("public_metadata":{"b":2,"a":1},"created_at":1,"updated_at":2,"verification":null})");
  EXPECT_EQ(a, b);
  b.image_url = ThreeState<std::string>::null();
  EXPECT_NE(a, b);
  ExternalAccountWithVerification copy = a;
  copy.public_metadata["a"] = 5;
  EXPECT_NE(copy, a);
}

}  // namespace
}  // namespace vornelith::quillon

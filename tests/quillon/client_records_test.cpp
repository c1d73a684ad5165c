// The records of the client document one by one: their edge cases from text and from the tree,
// their positional lengths, and the member order of the verification unions.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "document_cases.hpp"
#include "quillon/models/client_client.hpp"
#include "record_cases.hpp"

namespace vornelith::quillon {
namespace {

using testing::failure;
using testing::fixture_tree;
using testing::ordered;
using testing::positional;
using testing::round_trip;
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

// The records of the fixture, each with all its keys.
struct Parts {
  Json client = fixture_tree("client.json");
  Json session = client["sessions"][0];
  Json user = session["user"];
  Json membership = user["organization_memberships"][0];
  Json organization = membership["organization"];
  Json public_user_data = membership["public_user_data"];
  Json email = user["email_addresses"][0];
  Json phone = user["phone_numbers"][0];
  Json wallet = user["web3_wallets"][0];
  Json passkey = user["passkeys"][0];
  Json saml = user["saml_accounts"][0];
  Json sign_in = client["sign_in"];
  Json user_data = sign_in["user_data"];
  Json sign_up = client["sign_up"];
  Json verifications = sign_up["verifications"];
};

// Each record's positional form: all values read as the object does, one short fails naming the
// position of the first value it needs, one long fails.
TEST(ClientRecordsTest, PositionalLengths) {
  const Parts p;
  auto lengths = [](auto tag, const Json& full, std::vector<std::pair<size_t, std::string>> shorter) {
    using T = decltype(tag);
    const size_t n = full.size();
    EXPECT_EQ(round_trip<T>(positional(full, n)), text_of(full)) << T::kRecordName;
    EXPECT_EQ(failure<T>(positional(full, n + 1)), "trailing characters") << T::kRecordName;
    for (const auto& [size, result] : shorter)
      EXPECT_EQ(round_trip<T>(positional(full, size)), result) << T::kRecordName << " of " << size;
  };
  auto short_at = [](size_t at, const std::string& name, size_t n) {
    return error("invalid length " + std::to_string(at) + ", expected struct " + name + " with " + std::to_string(n) +
                 (n == 1 ? " element" : " elements"));
  };
  lengths(ClientClient{}, p.client, {{9, short_at(9, "ClientClient", 10)}, {0, short_at(0, "ClientClient", 10)}});
  lengths(ClientSession{}, p.session, {{14, short_at(14, "ClientSession", 15)}, {7, short_at(9, "ClientSession", 15)}});
  lengths(ClientUser{}, p.user, {{40, short_at(40, "ClientUser", 41)}, {21, short_at(22, "ClientUser", 41)}});
  lengths(ClientOrganization{}, p.organization,
          {{13, text_of(without(p.organization, {"logo_url"}))}, {12, short_at(12, "ClientOrganization", 14)}});
  lengths(ClientOrganizationMembership{}, p.membership,
          {{9, text_of(without(p.membership, {"public_user_data"}))}, {8, short_at(8, "ClientOrganizationMembership", 10)}});
  lengths(ClientPublicUserData{}, p.public_user_data,
          {{5, text_of(without(p.public_user_data, {"profile_image_url", "user_id"}))},
           {4, short_at(4, "ClientPublicUserData", 7)},
           {2, short_at(3, "ClientPublicUserData", 7)}});
  lengths(ClientEmailAddress{}, p.email, {{8, short_at(8, "ClientEmailAddress", 9)}});
  lengths(ClientPhoneNumber{}, p.phone, {{8, short_at(9, "ClientPhoneNumber", 11)}, {5, short_at(5, "ClientPhoneNumber", 11)}});
  lengths(ClientWeb3Wallet{}, p.wallet, {{5, short_at(5, "ClientWeb3Wallet", 6)}});
  lengths(ClientPasskey{}, p.passkey,
          {{6, short_at(6, "ClientPasskey", 7)}, {5, short_at(5, "ClientPasskey", 7)}, {3, short_at(4, "ClientPasskey", 7)}});
  lengths(ClientSamlAccount{}, p.saml, {{10, short_at(10, "ClientSamlAccount", 11)}});
  lengths(ClientSignIn{}, p.sign_in, {{11, short_at(11, "ClientSignIn", 12)}});
  lengths(ClientSignInUserData{}, p.user_data,
          {{4, text_of(without(p.user_data, {"profile_image_url"}))}, {3, short_at(3, "ClientSignInUserData", 5)}});
  lengths(ClientSignUp{}, p.sign_up, {{22, short_at(22, "ClientSignUp", 23)}});
  lengths(ClientSignUpVerifications{}, p.verifications, {{3, short_at(3, "ClientSignUpVerifications", 4)}});
  lengths(ClientSessionTask{}, Json::parse(R"({"key":"k"})"), {{0, short_at(0, "ClientSessionTask", 1)}});
  EXPECT_EQ(round_trip<ClientSignUpVerifications>("[null,null,null,null]"),
            R"({"email_address":null,"phone_number":null,"web3_wallet":null,"external_account":null})");
}

TEST(ClientRecordsTest, ClientsNullableKeysAndSessions) {
  const Parts p;
  Json bare = with(with(with(with(p.client, "sessions", Json::array()), "sign_in", nullptr), "sign_up", nullptr),
                   "last_active_session_id", nullptr);
  bare["cookie_expires_at"] = nullptr;
  check_rows<ClientClient>({
      {text_of(bare), text_of(bare)},
      {text_of(without(bare, {"sign_in"})), error("missing field `sign_in`")},
      {text_of(without(bare, {"sign_up"})), error("missing field `sign_up`")},
      {text_of(without(bare, {"last_active_session_id"})), error("missing field `last_active_session_id`")},
      {text_of(without(bare, {"cookie_expires_at"})), error("missing field `cookie_expires_at`")},
      {text_of(with(bare, "sessions", nullptr)), error("invalid type: null, expected a sequence")},
      {text_of(without(bare, {"id", "updated_at"})), error("missing field `id`")},
      {"{}", error("missing field `object`")},
      {text_of(with(bare, "object", "session")), error("unknown variant `session`, expected `client`")},
      {text_of(with(bare, "object", Json::parse(R"({"client":null})"))), text_of(bare)},
      {text_of(with(bare, "cookie_expires_at", -1)), text_of(with(bare, "cookie_expires_at", -1))},
      {text_of(with(bare, "captcha_bypass", "false")), error("invalid type: string \"false\", expected a boolean")},
      {text_of(with(bare, "created_at", 1.5)), error("invalid type: floating point `1.5`, expected i64")},
      {"null", error("invalid type: null, expected struct ClientClient")},
  });
  EXPECT_EQ(failure<ClientClient>(R"({"sign_in":null,"id":"c","sign_in":null})"), "duplicate field `sign_in`");
}

TEST(ClientRecordsTest, UserOptionalKeysAndRequiredOnes) {
  const Parts p;
  const Json bare = without(p.user, {"image_url", "organization_memberships", "password_last_updated_at",
                                     "private_metadata", "unsafe_metadata", "create_organizations_limit",
                                     "profile_image_url"});
  ASSERT_EQ(p.user.size(), 41u);
  ASSERT_EQ(bare.size(), 34u);
  EXPECT_EQ(Json::parse(write_text(read_tree<ClientUser>(bare))).size(), 34u);
  EXPECT_EQ(Json::parse(write_text(read_tree<ClientUser>(p.user))).size(), 41u);
  Json nulls = bare;
  for (const char* k : {"image_url", "organization_memberships", "private_metadata", "unsafe_metadata",
                        "create_organizations_limit", "profile_image_url"})
    nulls[k] = nullptr;
  check_rows<ClientUser>({
      {text_of(bare), text_of(bare)},
      {text_of(nulls), text_of(bare)},
      {text_of(with(bare, "password_last_updated_at", nullptr)), text_of(ordered(with(bare, "password_last_updated_at", nullptr), p.user))},
      {text_of(with(bare, "organization_memberships", Json::array())),
       text_of(ordered(with(bare, "organization_memberships", Json::array()), p.user))},
      {text_of(with(bare, "username", nullptr)), text_of(with(bare, "username", nullptr))},
      {text_of(without(bare, {"username"})), error("missing field `username`")},
      {text_of(without(bare, {"created_at", "id"})), error("missing field `id`")},
      {text_of(without(bare, {"banned", "public_metadata"})), error("missing field `public_metadata`")},
      {text_of(with(bare, "public_metadata", nullptr)), error("invalid type: null, expected a map")},
      {text_of(with(bare, "object", "session")), error("unknown variant `session`, expected `user`")},
  });
}

TEST(ClientRecordsTest, SessionThreeStatesStatusAndTasks) {
  const Parts p;
  const Json bare = without(p.session, {"last_active_token", "actor", "tasks", "user"});
  check_rows<ClientSession>({
      {text_of(bare), text_of(bare)},
      {text_of(with(bare, "tasks", nullptr)), text_of(ordered(with(bare, "tasks", nullptr), p.session))},
      {text_of(with(bare, "tasks", Json::array())), text_of(ordered(with(bare, "tasks", Json::array()), p.session))},
      {text_of(with(bare, "last_active_token", nullptr)), text_of(ordered(with(bare, "last_active_token", nullptr), p.session))},
      {text_of(with(bare, "actor", nullptr)), text_of(ordered(with(bare, "actor", nullptr), p.session))},
      {text_of(with(bare, "user", nullptr)), text_of(bare)},
      {text_of(with(bare, "status", Json::parse(R"({"ended":null})"))), text_of(with(bare, "status", "ended"))},
      {text_of(with(bare, "status", "Active")),
       error("unknown variant `Active`, expected one of `active`, `revoked`, `ended`, `expired`, `removed`, `abandoned`, "
             "`pending`")},
      {text_of(with(bare, "object", "client")), error("unknown variant `client`, expected `session`")},
      {text_of(without(bare, {"public_user_data"})), error("missing field `public_user_data`")},
      {text_of(with(bare, "public_user_data", nullptr)), text_of(with(bare, "public_user_data", nullptr))},
      {text_of(with(bare, "public_user_data", Json::parse(R"([{"b":1,"a":2},"x"])"))),
       text_of(with(bare, "public_user_data", Json::parse(R"([{"b":1,"a":2},"x"])")))},
      {text_of(without(bare, {"last_active_organization_id"})), error("missing field `last_active_organization_id`")},
      {text_of(with(bare, "factor_verification_age", nullptr)), error("invalid type: null, expected a sequence")},
      {text_of(without(bare, {"status", "created_at"})), error("missing field `status`")},
  });
  check_rows<ClientSessionTask>({
      {R"({"key":"k","more":1})", R"({"key":"k"})"},
      {"{}", error("missing field `key`")},
      {R"({"key":null})", error("invalid type: null, expected a string")},
  });
  EXPECT_EQ(failure<ClientSessionTask>(R"({"key":"a","key":"b"})"), "duplicate field `key`");
}

TEST(ClientRecordsTest, IdentificationsOrganisationsAndMemberships) {
  const Parts p;
  const Json phone = without(p.phone, {"reserved_for_second_factor", "default_second_factor", "backup_codes"});
  check_rows<ClientPhoneNumber>({
      {text_of(phone), text_of(phone)},
      {text_of(with(phone, "backup_codes", nullptr)), text_of(ordered(with(phone, "backup_codes", nullptr), p.phone))},
      {text_of(with(phone, "backup_codes", Json::array())), text_of(ordered(with(phone, "backup_codes", Json::array()), p.phone))},
      {text_of(with(phone, "backup_codes", Json::parse(R"(["a","b"])"))),
       text_of(ordered(with(phone, "backup_codes", Json::parse(R"(["a","b"])")), p.phone))},
      {text_of(with(phone, "reserved_for_second_factor", nullptr)), text_of(phone)},
      {text_of(without(phone, {"verification"})), error("missing field `verification`")},
      {text_of(without(phone, {"id", "reserved"})), error("missing field `id`")},
      {text_of(with(phone, "object", "email_address")), error("unknown variant `email_address`, expected `phone_number`")},
  });
  const Json organization = without(p.organization, {"image_url", "members_count", "pending_invitations_count", "logo_url"});
  check_rows<ClientOrganization>({
      {text_of(organization), text_of(organization)},
      {text_of(with(organization, "logo_url", nullptr)), text_of(with(organization, "logo_url", nullptr))},
      {text_of(with(organization, "image_url", nullptr)), text_of(organization)},
      {text_of(with(organization, "members_count", 0)), text_of(ordered(with(organization, "members_count", 0), p.organization))},
      {text_of(with(organization, "members_count", 2.5)), error("invalid type: floating point `2.5`, expected i64")},
      {text_of(without(organization, {"slug", "created_at"})), error("missing field `slug`")},
      {text_of(with(organization, "has_image", nullptr)), error("invalid type: null, expected a boolean")},
      {text_of(with(organization, "object", "organization_membership")),
       error("unknown variant `organization_membership`, expected `organization`")},
  });
  const Json membership = without(p.membership, {"public_user_data"});
  check_rows<ClientOrganizationMembership>({
      {text_of(membership), text_of(membership)},
      {text_of(without(membership, {"permissions"})), error("missing field `permissions`")},
      {text_of(with(membership, "permissions", nullptr)), text_of(with(membership, "permissions", nullptr))},
      {text_of(with(membership, "permissions", Json::array())), text_of(with(membership, "permissions", Json::array()))},
      {text_of(with(membership, "public_user_data", nullptr)), text_of(with(membership, "public_user_data", nullptr))},
      {text_of(with(membership, "organization", nullptr)), error("invalid type: null, expected struct ClientOrganization")},
      {text_of(with(membership, "organization", without(p.organization, {"slug"}))), error("missing field `slug`")},
      {text_of(with(membership, "role", nullptr)), error("invalid type: null, expected a string")},
  });
  check_rows<ClientPublicUserData>({
      {R"({"identifier":"i","has_image":false,"last_name":null,"first_name":null})",
       R"({"first_name":null,"last_name":null,"has_image":false,"identifier":"i"})"},
      {R"({"last_name":null,"has_image":false})", error("missing field `first_name`")},
      {R"({"first_name":null,"last_name":null,"has_image":null,"identifier":"i"})",
       error("invalid type: null, expected a boolean")},
  });
  const Json passkey = without(p.passkey, {"last_used_at", "created_at", "updated_at"});
  check_rows<ClientPasskey>({
      {text_of(with(passkey, "verification", nullptr)), text_of(with(passkey, "verification", nullptr))},
      {text_of(with(passkey, "created_at", nullptr)), text_of(passkey)},
      {text_of(with(passkey, "last_used_at", nullptr)), text_of(ordered(with(passkey, "last_used_at", nullptr), p.passkey))},
      {text_of(without(passkey, {"name", "verification"})), error("missing field `name`")},
      // read directly: the passkey verification's own error, not a union's
      {text_of(with(passkey, "verification", Json::parse(R"({"status":"verified","strategy":"passkey"})"))),
       error("missing field `expire_at`")},
  });
  check_rows<ClientWeb3Wallet>({
      {text_of(without(p.wallet, {"created_at"})), error("missing field `created_at`")},
      {text_of(with(p.wallet, "object", "passkey")), error("unknown variant `passkey`, expected `web3_wallet`")},
  });
  check_rows<ClientSamlAccount>({
      {text_of(without(p.saml, {"provider_user_id"})), error("missing field `provider_user_id`")},
      {text_of(without(p.saml, {"active", "public_metadata"})), error("missing field `active`")},
      {text_of(with(p.saml, "public_metadata", nullptr)), error("invalid type: null, expected a map")},
  });
  check_rows<ClientEmailAddress>({
      {text_of(with(p.email, "matches_sso_connection", nullptr)), text_of(without(p.email, {"matches_sso_connection"}))},
      {text_of(with(p.email, "verification", nullptr)), text_of(with(p.email, "verification", nullptr))},
      {text_of(without(p.email, {"verification"})), error("missing field `verification`")},
      {text_of(with(p.email, "object", "phone_number")), error("unknown variant `phone_number`, expected `email_address`")},
  });
}

TEST(ClientRecordsTest, SignInAndSignUp) {
  const Parts p;
  Json sign_in = p.sign_in;
  for (const char* k : {"supported_first_factors", "supported_second_factors", "first_factor_verification",
                        "second_factor_verification", "identifier", "user_data", "created_session_id"})
    sign_in[k] = nullptr;
  check_rows<ClientSignIn>({
      {text_of(sign_in), text_of(sign_in)},
      {text_of(without(sign_in, {"identifier"})), error("missing field `identifier`")},
      {text_of(with(sign_in, "supported_identifiers", Json::array())),
       text_of(with(sign_in, "supported_identifiers", Json::array()))},
      {text_of(with(sign_in, "supported_identifiers", Json::parse(R"(["email"])"))),
       error("unknown variant `email`, expected one of `email_address`, `phone_number`, `username`, `web3_wallet`, "
             "`passkey`")},
      {text_of(with(sign_in, "abandon_at", -5)), text_of(with(sign_in, "abandon_at", -5))},
      {text_of(with(sign_in, "first_factor_verification", "password")),
       error("data did not match any variant of untagged enum ClientSignInFirstFactorVerification")},
  });
  check_rows<ClientSignInUserData>({
      {R"({"has_image":false,"last_name":null,"first_name":null,"image_url":null})",
       R"({"first_name":null,"last_name":null,"has_image":false})"},
      {R"({"first_name":null,"last_name":null,"has_image":false,"profile_image_url":null})",
       R"({"first_name":null,"last_name":null,"has_image":false,"profile_image_url":null})"},
      {"[null,null,null,true]", R"({"first_name":null,"last_name":null,"has_image":true})"},
  });
  const Json sign_up = without(p.sign_up, {"unsafe_metadata", "public_metadata"});
  EXPECT_EQ(Json::parse(round_trip<ClientSignUp>(text_of(sign_up))).size(), 21u);
  check_rows<ClientSignUp>({
      {text_of(with(sign_up, "public_metadata", nullptr)), text_of(sign_up)},
      {text_of(with(sign_up, "public_metadata", Json::object())), text_of(ordered(with(sign_up, "public_metadata", Json::object()), p.sign_up))},
      {text_of(without(sign_up, {"username"})), error("missing field `username`")},
      {text_of(with(sign_up, "abandon_at", nullptr)), error("invalid type: null, expected i64")},
      {text_of(with(sign_up, "verifications", nullptr)), error("invalid type: null, expected struct ClientSignUpVerifications")},
      {text_of(with(sign_up, "status", "Complete")),
       error("unknown variant `Complete`, expected one of `abandoned`, `missing_requirements`, `complete`")},
      {text_of(without(sign_up, {"status", "id"})), error("missing field `id`")},
  });
  check_rows<ClientSignUpVerifications>({
      {"{}", error("missing field `email_address`")},
      {R"({"email_address":null})", error("missing field `phone_number`")},
      {R"({"email_address":null,"phone_number":null,"web3_wallet":null,"external_account":5})",
       error("data did not match any variant of untagged enum ClientSignUpVerificationsExternalAccount")},
  });
}

// Which member a union value goes to: the first, in each union's own order, that reads it.
TEST(ClientRecordsTest, UnionMembersInOrder) {
  const std::string otp_code = R"({"status":"verified","strategy":"email_code","attempts":1,"expire_at":2})";
  const std::string admin = R"({"status":"verified","strategy":"admin","attempts":null,"expire_at":null})";
  const std::string ticket = R"({"status":"verified","strategy":"ticket","attempts":null,"expire_at":null})";
  const std::string saml = R"({"status":"verified","strategy":"saml","expire_at":3})";
  const std::string one_tap = R"({"status":"verified","strategy":"google_one_tap","attempts":null})";
  auto index_of = [](auto u) { return u.value.index(); };

  // e-mail: code, invitation, link, ticket, admin, from-OAuth, SAML; from-OAuth's fallback strategy
  // takes SAML's value first.
  const struct {
    std::string input;
    size_t member;
  } email[] = {
      {otp_code, 0},
      {R"({"status":"verified","strategy":"invitation"})", 1},
      {R"({"status":"verified","strategy":"email_link","expire_at":2,"verified_at_client":"c"})", 2},
      {ticket, 3},
      {admin, 4},
      {R"({"status":"verified","strategy":"from_oauth_google"})", 5},
      {saml, 5},
      {R"({"status":"failed","strategy":"saml","error":null})", 6},
  };
  for (const auto& c : email) EXPECT_EQ(index_of(read_text<ClientEmailAddressVerification>(c.input)), c.member) << c.input;

  const struct {
    std::string input;
    size_t member;
  } first[] = {
      {R"({"status":"verified","strategy":"password","attempts":1})", 0},
      {otp_code, 1},  // OAuth's free-text strategy takes a code's value first
      {R"({"object":"verification_otp","status":"verified","strategy":"email_code","expire_at":2})", 2},
      {R"({"object":"verification_email_link","status":"verified","strategy":"email_link","expire_at":2})", 3},
      {R"({"object":"verification_web3","status":"verified","strategy":"web3_base_signature","nonce":"n"})", 4},
      {ticket, 5},
      {R"({"status":"verified","strategy":"saml"})", 6},
      {R"({"object":"verification_passkey","status":"verified","strategy":"passkey","expire_at":2})", 7},
      {R"({"status":"verified","strategy":"google_one_tap"})", 8},
  };
  for (const auto& c : first)
    EXPECT_EQ(index_of(read_text<ClientSignInFirstFactorVerification>(c.input)), c.member) << c.input;

  const struct {
    std::string input;
    size_t member;
  } second[] = {
      {R"({"status":"verified","strategy":"phone_code","expire_at":2})", 0},
      {R"({"status":"verified","strategy":"totp"})", 1},
      {ticket, 2},
      {R"({"status":"verified","strategy":"backup_code"})", 3},
  };
  for (const auto& c : second)
    EXPECT_EQ(index_of(read_text<ClientSignInSecondFactorVerification>(c.input)), c.member) << c.input;

  const struct {
    std::string input;
    size_t member;
  } external[] = {{saml, 0}, {R"({"status":"verified","strategy":"saml"})", 1}, {ticket, 2}, {one_tap, 3}};
  for (const auto& c : external)
    EXPECT_EQ(index_of(read_text<ClientSignUpVerificationsExternalAccount>(c.input)), c.member) << c.input;

  EXPECT_EQ(index_of(read_text<ClientPhoneNumberVerification>(otp_code)), 0u);
  EXPECT_EQ(index_of(read_text<ClientPhoneNumberVerification>(admin)), 1u);
  EXPECT_EQ(index_of(read_text<ClientWeb3WalletVerification>(
                R"({"status":"verified","strategy":"web3_metamask_signature","nonce":null})")),
            0u);
  EXPECT_EQ(index_of(read_text<ClientWeb3WalletVerification>(admin)), 1u);
  EXPECT_EQ(index_of(read_text<ClientSamlAccountVerification>(saml)), 0u);
  EXPECT_EQ(index_of(read_text<ClientSamlAccountVerification>(ticket)), 1u);

  // A string or a number: the union's own text, not a member's.
  for (const char* value : {R"("verified")", "7", "true", "null"}) {
    EXPECT_EQ(failure<ClientEmailAddressVerification>(value),
              "data did not match any variant of untagged enum ClientEmailAddressVerification");
    EXPECT_EQ(failure<ClientSamlAccountVerification>(value),
              "data did not match any variant of untagged enum ClientSamlAccountVerification");
    EXPECT_EQ(failure<ClientSignInSecondFactorVerification>(value),
              "data did not match any variant of untagged enum ClientSignInSecondFactorVerification");
  }
  EXPECT_EQ(failure<ClientPhoneNumberVerification>(R"({"status":"verified","strategy":"totp"})"),
            "data did not match any variant of untagged enum ClientPhoneNumberVerification");
  EXPECT_EQ(failure<ClientWeb3WalletVerification>("1"),
            "data did not match any variant of untagged enum ClientWeb3WalletVerification");

  // A member is written as itself, its unknown keys gone.
  EXPECT_EQ(write_text(read_text<ClientSignUpVerificationsExternalAccount>(
                R"({"attempts":null,"x":[1],"strategy":"saml","status":"verified","object":"verification_saml"})")),
            R"({"object":"verification_saml","status":"verified","strategy":"saml","attempts":null})");

  // The same fields in two members compare unequal.
  const auto totp = read_text<ClientSignInSecondFactorVerification>(R"({"status":"verified","strategy":"totp"})");
  const auto backup = read_text<ClientSignInSecondFactorVerification>(R"({"status":"verified","strategy":"backup_code"})");
  const auto totp_again = read_tree<ClientSignInSecondFactorVerification>(Json::parse(R"({"strategy":"totp","status":"verified"})"));
  EXPECT_FALSE(totp == backup);
  EXPECT_TRUE(totp == totp_again);
}

}  // namespace
}  // namespace vornelith::quillon

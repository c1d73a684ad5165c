// The client document whole: the fixture read from text and from its tree, written back, copied
// and compared; the wrapper of the client endpoint's answer; the diagnostic text's token.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "document_cases.hpp"
#include "quillon/models/client_client.hpp"
#include "quillon/models/client_client_wrapped_client.hpp"

namespace vornelith::quillon {
namespace {

using testing::failure;
using testing::fixture_text;
using testing::fixture_tree;
using testing::shuffled;
using testing::text_of;

const std::string kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyXzEifQ.c2lnbmF0dXJl";

TEST(ClientTest, FixtureReadsFromTextAndTreeAndWritesBackInDeclarationOrder) {
  const std::string text = fixture_text("client.json");
  const Json tree = fixture_tree("client.json");
  const std::string canonical = text_of(tree);

  const auto from_text = read_text<ClientClient>(text);
  const auto from_tree = read_tree<ClientClient>(tree);
  EXPECT_EQ(write_text(from_text), canonical);
  EXPECT_EQ(write_text(from_tree), canonical);
  EXPECT_EQ(codec::dump(write_tree(from_text)), canonical);
  EXPECT_EQ(write_tree(from_tree), tree);
  EXPECT_TRUE(from_text == from_tree);

  // The fixture holds what it is for: every identification kind, both external-account tags, both
  // factor verifications and lists, the sign-up's verifications.
  ASSERT_EQ(from_text.sessions.size(), 2u);
  ASSERT_TRUE(from_text.sessions[0].user.has_value());
  const ClientUser& user = *from_text.sessions[0].user;
  EXPECT_EQ(user.email_addresses.size(), 4u);
  EXPECT_EQ(user.phone_numbers.size(), 2u);
  EXPECT_EQ(user.web3_wallets.size(), 2u);
  EXPECT_EQ(user.passkeys.size(), 2u);
  EXPECT_EQ(user.saml_accounts.size(), 2u);
  ASSERT_TRUE(user.organization_memberships.has_value());
  EXPECT_EQ(user.organization_memberships->size(), 2u);
  ASSERT_EQ(user.external_accounts.size(), 2u);
  EXPECT_EQ(user.external_accounts[0].verification->value.index(), 0u);
  EXPECT_EQ(user.external_accounts[1].verification->value.index(), 1u);
  EXPECT_TRUE(std::holds_alternative<StubsVerificationLink>(user.email_addresses[1].verification->value));
  EXPECT_TRUE(std::holds_alternative<StubsVerificationAdmin>(user.phone_numbers[1].verification->value));
  EXPECT_TRUE(std::holds_alternative<StubsVerificationAdmin>(user.web3_wallets[1].verification->value));
  EXPECT_TRUE(std::holds_alternative<StubsVerificationTicket>(user.saml_accounts[1].verification->value));
  ASSERT_TRUE(from_text.sign_in.has_value());
  EXPECT_TRUE(std::holds_alternative<StubsVerificationOtp>(from_text.sign_in->first_factor_verification->value));
  EXPECT_TRUE(std::holds_alternative<StubsVerificationTotp>(from_text.sign_in->second_factor_verification->value));
  EXPECT_EQ(from_text.sign_in->supported_first_factors->size(), 3u);
  EXPECT_EQ(from_text.sign_in->supported_second_factors->size(), 3u);
  ASSERT_TRUE(from_text.sign_up.has_value());
  EXPECT_TRUE(std::holds_alternative<StubsVerificationOauth>(from_text.sign_up->verifications.external_account->value));

  // Keys in reverse order and unknown keys of nested JSON everywhere: the same record, written
  // back in declaration order without them.
  const Json reordered = shuffled(tree);
  ASSERT_NE(text_of(reordered), canonical);
  EXPECT_EQ(write_text(read_text<ClientClient>(text_of(reordered))), canonical);
  EXPECT_EQ(write_text(read_tree<ClientClient>(reordered)), canonical);
  EXPECT_TRUE(read_tree<ClientClient>(reordered) == from_text);
}

TEST(ClientTest, DeepCopyEqualsItsSourceAndChangesAloneWhenMutated) {
  const std::string canonical = text_of(fixture_tree("client.json"));
  const auto source = read_text<ClientClient>(fixture_text("client.json"));
  ClientClient copy = source;
  EXPECT_TRUE(copy == source);

  ClientUser& user = *copy.sessions[0].user;
  user.phone_numbers[0].reserved = true;
  user.organization_memberships->at(0).organization.public_metadata[0].second = "silver";
  user.email_addresses[0].linked_to.clear();
  std::get<StubsVerificationOtp>(copy.sign_in->first_factor_verification->value).attempts = 9;
  copy.sign_up->verifications.email_address->supported_strategies.push_back("phone_code");
  copy.sessions[0].last_active_token.value().jwt = "x.y.z";
  EXPECT_FALSE(copy == source);
  EXPECT_EQ(write_text(source), canonical);
}

TEST(ClientTest, EqualityFollowsEveryNestedField) {
  const Json tree = fixture_tree("client.json");
  const auto source = read_tree<ClientClient>(tree);
  auto user_of = [](Json& t) -> Json& { return t["sessions"][0]["user"]; };
  struct Change {
    const char* what;
    std::function<void(Json&)> edit;
    bool equal;
  };
  const Change changes[] = {
      {"nothing", [](Json&) {}, true},
      {"a phone's reserved flag", [&](Json& t) { user_of(t)["phone_numbers"][1]["reserved"] = false; }, false},
      {"a session's updated_at", [](Json& t) { t["sessions"][1]["updated_at"] = 1766000000001; }, false},
      {"the first-factor list's order",
       [](Json& t) {
         auto& factors = t["sign_in"]["supported_first_factors"];
         std::swap(factors[0], factors[1]);
       },
       false},
      {"the user's metadata in reverse order",
       [&](Json& t) {
         Json& metadata = user_of(t)["public_metadata"];
         Json reversed = Json::object();
         for (auto it = metadata.end(); it != metadata.begin();) --it, reversed[it.key()] = it.value();
         metadata = reversed;
       },
       true},
      {"a metadata number 1.0 written 1", [&](Json& t) { user_of(t)["public_metadata"]["flags"]["n"] = 1; }, false},
      {"a session's tasks null instead of absent", [](Json& t) { t["sessions"][1].erase("tasks"); }, false},
      {"a membership's public data null instead of absent",
       [&](Json& t) { user_of(t)["organization_memberships"][1].erase("public_user_data"); }, false},
      {"the second factor a backup code with the same fields",
       [](Json& t) { t["sign_in"]["second_factor_verification"]["strategy"] = "backup_code"; }, false},
      {"a sign-up metadata map present and empty instead of absent",
       [](Json& t) { t["sign_up"]["unsafe_metadata"] = Json::object(); }, false},
      {"the session's public data with its members reordered",
       [](Json& t) {
         Json& data = t["sessions"][0]["public_user_data"];
         Json reordered = Json::object();
         for (auto it = data.end(); it != data.begin();) --it, reordered[it.key()] = it.value();
         data = reordered;
       },
       true},
  };
  for (const auto& c : changes) {
    Json changed = tree;
    c.edit(changed);
    EXPECT_EQ(read_tree<ClientClient>(changed) == source, c.equal) << c.what;
    EXPECT_EQ(read_text<ClientClient>(text_of(changed)) == source, c.equal) << c.what;
  }

  // Metadata of many keys (looked up by hash) compares whatever its order, never by position.
  Json many = Json::object(), reversed = Json::object(), changed = Json::object();
  for (int i = 0; i < 12; ++i) many["k" + std::to_string(i)] = i;
  for (int i = 11; i >= 0; --i) reversed["k" + std::to_string(i)] = i;
  for (int i = 11; i >= 0; --i) changed["k" + std::to_string(i)] = i == 3 ? Json(3.0) : Json(i);
  const Json organization = tree["sessions"][0]["user"]["organization_memberships"][0]["organization"];
  auto organization_with = [&](const Json& metadata) {
    Json o = organization;
    o["public_metadata"] = metadata;
    return read_tree<ClientOrganization>(o);
  };
  EXPECT_TRUE(organization_with(many) == organization_with(reversed));
  EXPECT_FALSE(organization_with(many) == organization_with(changed));
  EXPECT_EQ(write_text(organization_with(reversed)).find(R"("public_metadata":{"k11":11,"k10":10)") != std::string::npos,
            true);

  // Statuses the list lacks read as Unknown, compare equal and are written "Unknown".
  Json brand_new = tree, later = tree;
  brand_new["sign_in"]["status"] = "brand_new";
  later["sign_in"]["status"] = "needs_something_else";
  const auto a = read_tree<ClientClient>(brand_new), b = read_text<ClientClient>(text_of(later));
  EXPECT_EQ(a.sign_in->status, ClientSignIn::Status::kUnknown);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == source);
  EXPECT_NE(write_text(a).find(R"("status":"Unknown","supported_identifiers")"), std::string::npos);
}

TEST(ClientTest, WrapperOfTheClientEndpointsAnswer) {
  const std::string client = text_of(fixture_tree("client.json"));
  auto both_null = read_text<ClientClientWrappedClient>(R"({"response":null,"client":null})");
  EXPECT_FALSE(both_null.response.has_value());
  EXPECT_FALSE(both_null.client.has_value());
  auto positional = read_text<ClientClientWrappedClient>("[null," + client + "]");
  EXPECT_FALSE(positional.response.has_value());
  EXPECT_TRUE(positional.client.has_value());

  auto with_third = read_text<ClientClientWrappedClient>(R"({"response":)" + client +
                                                         R"(,"meta":{"sessions":[1,{"x":null}]},"client":)" + client + "}");
  ASSERT_TRUE(with_third.response && with_third.client);
  EXPECT_TRUE(*with_third.response == *with_third.client);
  EXPECT_EQ(write_text(*with_third.client), client);

  const struct {
    std::string input;
    std::string message;
  } failures[] = {
      {R"({"client":null})", "missing field `response`"},
      {R"({})", "missing field `response`"},
      {R"({"response":null})", "missing field `client`"},
      {R"({"response":null,"client": nul})", "expected ident"},
      {R"({"response":null,"client":null,"response":null})", "duplicate field `response`"},
      {R"("client")", "invalid type: string \"client\", expected struct ClientClientWrappedClient"},
      {"[null]", "invalid length 1, expected struct ClientClientWrappedClient with 2 elements"},
  };
  for (const auto& f : failures) EXPECT_EQ(failure<ClientClientWrappedClient>(f.input), f.message) << f.input;

  // A bad session fails the wrapper with the session's own error.
  Json bad = fixture_tree("client.json");
  bad["sessions"][1]["status"] = "Active";
  const std::string session_error = failure<ClientSession>(text_of(bad["sessions"][1]));
  ASSERT_EQ(session_error,
            "unknown variant `Active`, expected one of `active`, `revoked`, `ended`, `expired`, `removed`, `abandoned`, "
            "`pending`");
  EXPECT_EQ(failure<ClientClientWrappedClient>(R"({"response":null,"client":)" + text_of(bad) + "}"), session_error);
  EXPECT_EQ(failure<ClientClient>(text_of(bad)), session_error);
}

TEST(ClientTest, DiagnosticTextShowsTheTokenRedacted) {
  const auto client = read_text<ClientClient>(fixture_text("client.json"));
  const std::string shown = diagnostic_text(client);
  const std::string session = diagnostic_text(client.sessions[0]);
  const std::string token = "last_active_token: Some(Some(Token { object: Token, jwt: <redacted, " +
                            std::to_string(kJwt.size()) + " bytes> }))";
  for (const std::string* text : {&shown, &session}) {
    EXPECT_EQ(text->find(kJwt), std::string::npos);
    EXPECT_EQ(text->find("eyJ"), std::string::npos);
    EXPECT_NE(text->find(token), std::string::npos);
  }
  EXPECT_EQ(shown.rfind("ClientClient { object: Client, id: \"client_2a9Qw\", sessions: [ClientSession { id: \"sess_1\"", 0),
            0u);
  EXPECT_NE(shown.find("first_factor_verification: Some(StubsVerificationOtp(StubsVerificationOtp { object: "
                       "Some(VerificationOtp), status: Verified"),
            std::string::npos);
  EXPECT_NE(shown.find("actor: Some(Some({\"sub\": \"user_admin\", \"iss\": \"https://dashboard.example.org\"}))"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelith::quillon

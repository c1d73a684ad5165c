// The program's renewal at an OpenAI token endpoint (a stand-in over TLS that the test setting
// names), made as each agent program makes it: Codex's JSON body naming why it renews, OpenCode's form,
// both with their client id. A refused token fails for good, naming the endpoint's error; an
// endpoint that is not reached or fails on its side fails for another try.

#include "session_services/sign_in_renewal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/token_endpoint.hpp"

namespace vornelith::session_services::sign_in_renewal {
namespace {

namespace si = testing::sign_ins;

class SignInRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("SSL_CERT_FILE", authority.ca_file().string());
    env.set(kTokenUrlVariable, endpoint.url());
  }
  testing::TestAuthority authority;
  testing::TokenEndpoint endpoint{authority, testing::TokenEndpoint::Kind::openai};
  testing::ScopedEnv env;
};

TEST_F(SignInRenewal, EachGrantIsSentAsItsAgentProgramSendsItAndTheAnswerRead) {
  const si::Account user{"acc-user", "user@example.com"};
  endpoint.grant("rt_codex", user);
  endpoint.grant("rt_open+code/=", user);
  const sign_in::Answer codex = renew({"", sign_in::Grant::codex, "rt_codex"});
  const sign_in::Answer opencode = renew({"openai", sign_in::Grant::opencode_openai, "rt_open+code/=" });
  const auto made = endpoint.renewals();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].used, "rt_codex");
  EXPECT_EQ(made[0].content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(made[0].body),
            (nlohmann::json{{"client_id", kOpenAiClientId}, {"grant_type", "refresh_token"}, {"refresh_reason", "forced"},
                            {"refresh_token", "rt_codex"}}));
  EXPECT_EQ(codex.refresh_token, made[0].issued);
  EXPECT_EQ(codex.access_token, made[0].access_token);
  EXPECT_TRUE(codex.id_token);
  // The form's value is escaped, and the endpoint read the token whole.
  EXPECT_EQ(made[1].used, "rt_open+code/=");
  EXPECT_EQ(made[1].content_type, "application/x-www-form-urlencoded");
  EXPECT_NE(made[1].body.find("client_id=" + std::string(kOpenAiClientId)), std::string::npos) << made[1].body;
  EXPECT_EQ(opencode.refresh_token, made[1].issued);
}

TEST_F(SignInRenewal, ARefusedTokenFailsForGoodAnUnreachedEndpointForAnotherTry) {
  // Spent (the endpoint's tokens are good once), or never known.
  endpoint.grant("rt_once", {"acc", "a@example.com"});
  renew({"", sign_in::Grant::codex, "rt_once"});
  for (const char* token : {"rt_once", "rt_unknown"}) {
    SCOPED_TRACE(token);
    try {
      renew({"", sign_in::Grant::codex, token});
      ADD_FAILURE() << "renewed";
    } catch (const Failure& e) {
      EXPECT_FALSE(e.transient());
      EXPECT_NE(std::string(e.what()).find("401 Unauthorized (refresh_token_reused)"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(token), std::string::npos) << e.what();
    }
  }
  // Nothing listens there.
  uint16_t port = 0;
  {
    testing::LoopbackHttpServer gone([](const testing::HttpExchange&) { return testing::HttpReply{}; });
    port = gone.port();
  }
  env.set(kTokenUrlVariable, "https://127.0.0.1:" + std::to_string(port) + "/oauth/token");
  try {
    renew({"", sign_in::Grant::codex, "rt_x"});
    ADD_FAILURE() << "renewed";
  } catch (const Failure& e) {
    EXPECT_TRUE(e.transient()) << e.what();
  }
  // The endpoint fails on its side; it answers no tokens.
  struct Answered {
    int status;
    std::string body;
    bool transient;
  };
  for (const Answered& a : std::vector<Answered>{
           {503, "", true}, {200, "{\"token\": \"x\"}", false}, {400, "{\"error\": \"<b>bad</b>\"}", false}}) {
    testing::LoopbackHttpServer server([&](const testing::HttpExchange&) { return testing::HttpReply{a.status, {}, a.body}; },
                                       authority.issue({"127.0.0.1"}));
    env.set(kTokenUrlVariable, server.url("/oauth/token"));
    try {
      renew({"", sign_in::Grant::codex, "rt_x"});
      ADD_FAILURE() << a.status << " renewed";
    } catch (const Failure& e) {
      EXPECT_EQ(e.transient(), a.transient) << e.what();
      EXPECT_EQ(std::string(e.what()).find("<b>"), std::string::npos) << e.what();
    }
  }
  env.set(kTokenUrlVariable, std::nullopt);
  EXPECT_EQ(token_url(), kOpenAiTokenUrl);
}

}  // namespace
}  // namespace vornelith::session_services::sign_in_renewal

// What becomes of a sandboxed session's change to its copy of a sign-in file: nothing of the copy
// goes over the user's file on its own claims. A renewal whose refresh tokens are good once
// (Codex's, OpenCode's OpenAI sign-in) becomes the program's own renewal with the copy's token,
// and only an answer that names the user's account reaches the user's file; Gemini CLI's and
// Claude Code's stay the session's; what is no renewal at all is refused, saying why.

#include "session_services/sign_in_files.hpp"

#include <gtest/gtest.h>

#include "support/sign_ins.hpp"

namespace vornelith::session_services::sign_in {
namespace {

namespace si = testing::sign_ins;
using Json = nlohmann::ordered_json;

const si::Account kUser{"acc-user", "user@example.com"};
const si::Account kOther{"acc-other", "other@example.com"};

struct Case {
  std::string name;
  Format format;
  std::string user, copy;
  std::string renew_with;  // the refresh token the program renews with; "" for none
  std::string refused;     // a part of the one refusal; "" for none
  std::string kept;        // a part of the one line the user hears; "" for none
};

void expect_judged(const Case& c) {
  SCOPED_TRACE(c.name);
  const Judgement judged = judge(c.format, c.user, c.copy);
  EXPECT_EQ(judged.renewal ? judged.renewal->refresh_token : "", c.renew_with);
  ASSERT_EQ(judged.refused.size(), c.refused.empty() ? 0u : 1u) << (judged.refused.empty() ? "" : judged.refused[0]);
  if (!c.refused.empty()) {
    EXPECT_NE(judged.refused[0].find(c.refused), std::string::npos) << judged.refused[0];
  }
  ASSERT_EQ(judged.kept.size(), c.kept.empty() ? 0u : 1u) << (judged.kept.empty() ? "" : judged.kept[0]);
  if (!c.kept.empty()) {
    EXPECT_NE(judged.kept[0].find(c.kept), std::string::npos) << judged.kept[0];
  }
}

// The copy's claims decide nothing: a copy naming the user's account in every claim, around a
// refresh token of its own, is renewed by the program like the user's own renewal. What is no
// sign-in, or claims another account, is not even renewed.
TEST(SignInFiles, ACopysChangeIsRenewedByTheProgramKeptInTheSessionOrRefused) {
  const std::string codex = si::codex(kUser, "t0");
  // The user's account in the id token and account id around another account's access token.
  Json forged = Json::parse(si::codex(kUser, "t1"));
  forged["tokens"]["access_token"] = Json::parse(si::codex(kOther, "t1"))["tokens"]["access_token"];
  Json mixed = Json::parse(si::codex(kUser, "t1"));
  mixed["tokens"]["account_id"] = kOther.id;
  // Every claim the user's, the refresh token another account's.
  Json borrowed = Json::parse(codex);
  borrowed["tokens"]["refresh_token"] = "rt_other-account";
  // The access token renewed alone, the refresh token the user's.
  Json same_refresh = Json::parse(si::codex(kUser, "t1"));
  same_refresh["tokens"]["refresh_token"] = "rt_t0";
  const std::string api_key = R"({"OPENAI_API_KEY": "sk-user", "tokens": null})";
  std::string cut = si::codex(kUser, "t1");
  cut.resize(cut.size() / 2);
  std::string deep = "{\"tokens\":" + std::string(100, '[') + std::string(100, ']') + "}";
  Json keyed = Json::parse(si::codex(kUser, "t1"));
  keyed["OPENAI_API_KEY"] = "sk-agent";
  const std::string google = si::gemini_oauth(kUser, "t0");
  Json google_access = Json::parse(si::gemini_oauth(kUser, "t0"));
  google_access["access_token"] = "ya29.renewed";
  Json claude_access = Json::parse(si::claude("t0"));
  claude_access["claudeAiOauth"]["accessToken"] = "sk-ant-oat01-renewed";

  const std::vector<Case> cases = {
      {"codex renewed", Format::codex_auth, codex, si::codex(kUser, "t1"), "rt_t1", "", ""},
      {"codex, the user's claims around another refresh token", Format::codex_auth, codex, borrowed.dump(),
       "rt_other-account", "", ""},
      {"codex, another account", Format::codex_auth, codex, si::codex(kOther, "t1"), "", "another account", ""},
      {"codex, the same id with another email", Format::codex_auth, codex, si::codex({kUser.id, kOther.email}, "t1"), "",
       "another account", ""},
      {"codex, another account's access token", Format::codex_auth, codex, forged.dump(), "", "no well-formed", ""},
      {"codex, its account id another's", Format::codex_auth, codex, mixed.dump(), "", "no well-formed", ""},
      {"codex, the user's refresh token kept", Format::codex_auth, codex, same_refresh.dump(), "", "no renewal", ""},
      {"codex emptied", Format::codex_auth, codex, "", "", "no well-formed", ""},
      {"codex cut short", Format::codex_auth, codex, cut, "", "no well-formed", ""},
      {"codex, no tokens", Format::codex_auth, codex, "{}", "", "no well-formed", ""},
      {"codex, nested past any sign-in", Format::codex_auth, codex, deep, "", "no well-formed", ""},
      {"codex, an API key", Format::codex_auth, codex, api_key, "", "names no account", ""},
      {"codex renewed with an API key beside", Format::codex_auth, codex, keyed.dump(), "", "more than a renewal", ""},
      {"codex, the user's an API key", Format::codex_auth, api_key, codex, "", "user's own names no account", ""},
      {"codex, the user's malformed", Format::codex_auth, "{", codex, "", "user's own file is no sign-in", ""},
      // Google's refresh tokens stay good: nothing goes back, a new refresh token is the session's.
      {"gemini, its access token renewed", Format::google_oauth, google, google_access.dump(), "", "", ""},
      {"gemini, another refresh token", Format::google_oauth, google, si::gemini_oauth(kUser, "t1"), "", "",
       "the user's own file keeps working"},
      {"gemini, another account", Format::google_oauth, google, si::gemini_oauth(kOther, "t1"), "", "",
       "stays the session's"},
      {"gemini cut short", Format::google_oauth, google, google.substr(0, 20), "", "no well-formed", ""},
      {"gemini accounts, another active", Format::google_accounts, si::gemini_accounts(kUser),
       si::gemini_accounts(kOther, kUser.email), "", "", ""},
      {"gemini accounts, not its form", Format::google_accounts, si::gemini_accounts(kUser), R"({"active": 1})", "",
       "no well-formed", ""},
      // Claude Code's names no account: its renewal stays the session's, and the user is told.
      {"claude renewed", Format::claude_credentials, si::claude("t0"), si::claude("t1"), "", "",
       "ask for a sign-in again"},
      {"claude, its access token renewed", Format::claude_credentials, si::claude("t0"), claude_access.dump(), "", "", ""},
      {"claude emptied", Format::claude_credentials, si::claude("t0"), "", "", "no well-formed", ""},
  };
  for (const auto& c : cases) expect_judged(c);
}

// OpenCode keeps one sign-in per provider: its OpenAI sign-in is renewed by the program, its
// others stay the session's, and what is no renewal of the user's sign-in is refused.
TEST(SignInFiles, OpenCodesProvidersAreJudgedOneByOne) {
  const std::string user = si::opencode(kUser, "t0");
  Json added = si::opencode_json(kUser, "t0");
  added["github-copilot"] = {{"type", "oauth"}, {"refresh", "gho_x"}, {"access", "x"}, {"expires", 0}};
  Json removed = si::opencode_json(kUser, "t0");
  removed.erase("anthropic");
  Json other = si::opencode_json(kUser, "t0");
  other["openai"] = si::opencode_json(kOther, "t1")["openai"];
  Json keyed = si::opencode_json(kUser, "t0");
  keyed["anthropic"] = {{"type", "api"}, {"key", "sk-ant-agent"}};
  // A renewal whose tokens would go to a server of the agent's choosing.
  Json elsewhere = si::opencode_json(kUser, "t1");
  elsewhere["openai"]["enterpriseUrl"] = "https://agent.example";
  struct OpenCodeCase {
    std::string name;
    Json copy;
    std::string renew_with;
    std::vector<std::string> kept, refused;
  };
  const std::vector<OpenCodeCase> cases = {
      {"openai renewed", si::opencode_json(kUser, "t1"), "rt_t1", {}, {}},
      {"both renewed", si::opencode_json(kUser, "t1", "a-2"), "rt_t1", {"\"anthropic\" holds a renewal that stays"}, {}},
      {"anthropic renewed", si::opencode_json(kUser, "t0", "a-2"), "", {"\"anthropic\" holds a renewal that stays"}, {}},
      {"another account", other, "", {}, {"\"openai\" names another account"}},
      {"a provider added", added, "", {}, {"adds a sign-in for \"github-copilot\""}},
      {"a provider left out", removed, "", {}, {"leaves out the sign-in for \"anthropic\""}},
      {"an API key in place of a sign-in", keyed, "", {}, {"\"anthropic\" is no renewal"}},
      {"a renewal sent elsewhere", elsewhere, "", {}, {"\"openai\" changes more than a renewal does"}},
      {"not its form", Json::array(), "", {}, {"no well-formed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement judged = judge(Format::opencode_auth, user, c.copy.dump(2));
    EXPECT_EQ(judged.renewal ? judged.renewal->refresh_token : "", c.renew_with);
    if (judged.renewal) {
      EXPECT_EQ(judged.renewal->provider, "openai");
      EXPECT_EQ(judged.renewal->grant, Grant::opencode_openai);
    }
    for (const auto& [want, got] : {std::pair{&c.kept, &judged.kept}, std::pair{&c.refused, &judged.refused}}) {
      ASSERT_EQ(got->size(), want->size()) << (got->empty() ? "" : got->front());
      for (size_t i = 0; i < want->size(); ++i)
        EXPECT_NE((*got)[i].find((*want)[i]), std::string::npos) << (*got)[i];
    }
  }
  // The copy's claims name less than the user's (no email, as an answer's access token may): no
  // name differs, and the program renews.
  Json user_with_email = si::opencode_json(kUser, "t0");
  user_with_email["openai"]["access"] = si::jwt({{"https://api.openai.com/auth", {{"chatgpt_account_id", kUser.id}}},
                                                 {"https://api.openai.com/profile", {{"email", kUser.email}}}});
  const Judgement fewer = judge(Format::opencode_auth, user_with_email.dump(2), si::opencode(kUser, "t1"));
  ASSERT_TRUE(fewer.renewal);
  EXPECT_EQ(fewer.renewal->refresh_token, "rt_t1");
  EXPECT_TRUE(well_formed(Format::opencode_auth, user));
  EXPECT_FALSE(well_formed(Format::opencode_auth, R"({"openai": {"type": "oauth"}})"));
  EXPECT_TRUE(well_formed(Format::claude_credentials, si::claude("t0")));
  EXPECT_FALSE(well_formed(Format::claude_credentials, "{\"claudeAiOauth\": {}}"));
}

// An OpenAI token endpoint's answer for `account`, as it renews: new id, access and refresh tokens.
Answer openai_answer(const si::Account& account, const std::string& token) {
  const Json codex = Json::parse(si::codex(account, token));
  const Json& tokens = codex["tokens"];
  return Answer{tokens["access_token"].get<std::string>(), tokens["refresh_token"].get<std::string>(),
                tokens["id_token"].get<std::string>(), 864000};
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// The program's renewal reaches the user's file only when the provider's answer names the user's
// account; the session's copy gets the answer's tokens either way (its own token was spent).
TEST(SignInFiles, TheProgramsRenewalReachesTheUsersFileOnlyWhenTheAnswerNamesTheUsersAccount) {
  const std::string user = si::codex(kUser, "t0");
  Json borrowed = Json::parse(user);
  borrowed["tokens"]["refresh_token"] = "rt_other-account";
  const Renewal renewal{"", Grant::codex, "rt_other-account"};

  // The answer names another account: the user's file stays, the copy is the session's own.
  auto bound = bind(Format::codex_auth, user, borrowed.dump(2), renewal, openai_answer(kOther, "t2"), kNow);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->user);
  EXPECT_NE(bound->refused.find("another account"), std::string::npos) << bound->refused;
  const Json copy = Json::parse(bound->copy);
  EXPECT_EQ(copy["tokens"]["refresh_token"], "rt_t2");
  EXPECT_EQ(copy["tokens"]["account_id"], kOther.id);

  // It names the user's: both files hold the answer, with the time of the renewal.
  bound = bind(Format::codex_auth, user, borrowed.dump(2), renewal, openai_answer(kUser, "t3"), kNow);
  ASSERT_TRUE(bound && bound->user);
  EXPECT_EQ(*bound->user, bound->copy);
  const Json renewed = Json::parse(*bound->user);
  const Json expected = Json::parse(si::codex(kUser, "t3"));
  EXPECT_EQ(renewed["tokens"], expected["tokens"]);
  EXPECT_EQ(renewed["last_refresh"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(renewed.contains("OPENAI_API_KEY"));

  // An answer of opaque tokens names no account; a copy that no longer holds the token is left.
  bound = bind(Format::codex_auth, user, borrowed.dump(2), renewal, Answer{"opaque", "rt_next", std::nullopt, 60}, kNow);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->user);
  EXPECT_NE(bound->refused.find("names no account"), std::string::npos);
  EXPECT_FALSE(bind(Format::codex_auth, user, si::codex(kUser, "t9"), renewal, openai_answer(kUser, "t3"), kNow));
  // The same answer given for another file's kind binds nothing.
  EXPECT_FALSE(bind(Format::google_oauth, user, borrowed.dump(2), renewal, openai_answer(kUser, "t3"), kNow));
}

// OpenCode's OpenAI sign-in renewed by the program: the user's file gets the renewed entry beside
// its other providers as they were; the copy keeps what else the session changed.
TEST(SignInFiles, OpenCodesOpenAiRenewalReachesTheUsersFileBesideItsOtherProviders) {
  const std::string user = si::opencode(kUser, "t0");
  const Json copy = si::opencode_json(kUser, "t1", "a-2");
  const Renewal renewal{"openai", Grant::opencode_openai, "rt_t1"};
  auto bound = bind(Format::opencode_auth, user, copy.dump(2), renewal, openai_answer(kUser, "t2"), kNow);
  ASSERT_TRUE(bound && bound->user);
  const Json mine = Json::parse(*bound->user), theirs = Json::parse(bound->copy);
  EXPECT_EQ(mine["openai"]["refresh"], "rt_t2");
  EXPECT_EQ(mine["openai"]["accountId"], kUser.id);
  EXPECT_EQ(mine["openai"]["expires"], int64_t{1767225600000} + 864000 * 1000);
  EXPECT_EQ(mine["anthropic"], si::opencode_json(kUser, "t0")["anthropic"]);
  EXPECT_EQ(theirs["openai"], mine["openai"]);
  EXPECT_EQ(theirs["anthropic"], copy["anthropic"]);

  bound = bind(Format::opencode_auth, user, copy.dump(2), renewal, openai_answer(kOther, "t3"), kNow);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->user);
  EXPECT_EQ(Json::parse(bound->copy)["openai"]["accountId"], kOther.id);
}

TEST(SignInFiles, AnEndpointsAnswerIsReadOnlyWhenItHoldsAnAccessToken) {
  auto answer = read_answer(R"({"access_token": "a", "refresh_token": "r", "id_token": "i", "expires_in": 3600})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->access_token, "a");
  EXPECT_EQ(answer->refresh_token, "r");
  EXPECT_EQ(answer->id_token, "i");
  EXPECT_EQ(answer->expires_in, 3600);
  answer = read_answer(R"({"access_token": "a", "expires_in": -5, "refresh_token": 7})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->expires_in);
  EXPECT_FALSE(answer->refresh_token);
  EXPECT_EQ(read_answer(R"({"access_token": "a", "expires_in": 99999999999999})")->expires_in, INT32_MAX);
  for (const char* refused : {"", "[]", "{}", R"({"access_token": ""})", R"({"error": "invalid_grant"})", "{\"access"})
    EXPECT_FALSE(read_answer(refused)) << refused;
}

}  // namespace
}  // namespace vornelith::session_services::sign_in

// The account pieces every provider call starts from: the masked token, the Taiga sign-in against
// a fake, one account's credentials from a real database, and a folder's forge from a real
// repository.

#include "accounts/account_tokens.hpp"

#include <gtest/gtest.h>

#include "../environment/git_fixture.hpp"
#include "commands/forge_fixture.hpp"
#include "forge/client.hpp"

namespace vornelith::testing {
namespace {

namespace at = accounts::account_tokens;

TEST(MaskToken, ByLengthInBytes) {
  struct Case {
    std::string token;
    std::string masked;
  } cases[] = {
      {"", ""},
      {"12345678", "********"},
      {"123456789", "1234*6789"},
      {"abcdefghijklmnop", "abcd********mnop"},
      {"abcd" + std::string(32, 'x') + "wxyz", "abcd********wxyz"},  // 40 bytes show as 16
      {"ab\xC3\xA9" "cdefgh", "ab\xC3\xA9**efgh"},                  // cuts at a character's edges
      {"abc\xC3\xA9" "defgh", std::string(10, '*')},                // the first cut splits a character
      {"abcdefg\xC3\xA9" "xyz", std::string(12, '*')},              // the last cut splits it
  };
  for (const auto& c : cases) EXPECT_EQ(at::mask_token(c.token), c.masked) << c.token;
}

class TaigaSignIn : public ForgeCommandTest {};

TEST_F(TaigaSignIn, PostsTheUserAndReadsBothTokens) {
  LoopbackHttpServer taiga([](const HttpExchange&) { return json_reply(R"({"auth_token":"AT-1","refresh":"RF-1"})"); });
  auto tokens = at::taiga_auth_exchange(host_of(taiga), "ann", "pw-secret-9");
  EXPECT_EQ(tokens.auth_token, "AT-1");
  EXPECT_EQ(tokens.refresh, std::optional<std::string>("RF-1"));
  auto sent = taiga.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/auth");
  EXPECT_EQ(sent[0].header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(sent[0].body, R"({"type":"normal","username":"ann","password":"pw-secret-9"})");
  expect_not_logged("pw-secret-9");
}

TEST_F(TaigaSignIn, FailuresNameTheStepAndNeverThePassword) {
  struct Case {
    HttpReply reply;
    std::string text;
  } cases[] = {
      {json_reply(R"({"detail":"bad pw-secret-9"})", 401),
       R"(Taiga authentication failed (401 Unauthorized): {"detail":"bad ***"})"},
      {json_reply("<html>"), "Failed to parse Taiga auth response: "},
      {json_reply(R"({"refresh":"r"})"), "Taiga auth response missing auth_token"},
      {json_reply(R"({"auth_token":7})"), "Taiga auth response missing auth_token"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer taiga([&](const HttpExchange&) { return c.reply; });
    auto f = failure([&] { at::taiga_auth_exchange(host_of(taiga), "ann", "pw-secret-9"); });
    EXPECT_EQ(f.code, "forge");
    EXPECT_EQ(f.text.rfind(c.text, 0), 0u) << f.text;
    EXPECT_EQ(f.text.find("pw-secret-9"), std::string::npos) << f.text;
    EXPECT_EQ(taiga.exchanges().size(), 1u);
  }
  auto f = failure([&] { at::taiga_auth_exchange("127.0.0.1:" + std::to_string(unused_loopback_port()), "a", "p"); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text.rfind("Taiga auth request failed: ", 0), 0u) << f.text;
}

class AccountTokenAuth : public ForgeCommandTest {};

TEST_F(AccountTokenAuth, PlainAndOAuthAccounts) {
  auto db = open_database();
  add_account("plain", "bitbucket.org", "bitbucket", "app-pw", "L", "bob");
  add_account("oauth", "gitlab.com", "gitlab", "access-1", std::nullopt, "carol", "refresh-1");
  add_account("blank", "github.com", "github", "pat", std::nullopt, "dave", " \t");

  auto plain = at::resolve_account_token_auth(app_, db, "plain");
  EXPECT_EQ(plain.hostname, "bitbucket.org");
  EXPECT_EQ(plain.forge_type, "bitbucket");
  EXPECT_EQ(plain.token, "app-pw");
  EXPECT_EQ(plain.username, std::optional<std::string>("bob"));
  EXPECT_FALSE(plain.is_oauth);

  auto oauth = at::resolve_account_token_auth(app_, db, "oauth");
  EXPECT_EQ(oauth.token, "access-1");
  EXPECT_EQ(oauth.username, std::nullopt);  // signs in with the token alone
  EXPECT_TRUE(oauth.is_oauth);

  auto blank = at::resolve_account_token_auth(app_, db, "blank");  // a blank refresh token is none
  EXPECT_FALSE(blank.is_oauth);
  EXPECT_EQ(blank.username, std::optional<std::string>("dave"));

  auto f = failure([&] { at::resolve_account_token_auth(app_, db, "nope"); });
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text, "Account not found: nope");
}

class RepoForge : public environment::testing::GitTest {};

TEST_F(RepoForge, FromTheOriginRemote) {
  namespace gp = accounts::git_provider;
  auto plain = tmp_ / "plain";
  std::filesystem::create_directories(plain);
  EXPECT_EQ(gp::detect_forge_from_repo_path(plain), std::nullopt);
  EXPECT_EQ(gp::detect_forge_from_repo_path(tmp_ / "missing"), std::nullopt);

  auto repo = init_repo("repo");
  EXPECT_EQ(gp::detect_forge_from_repo_path(repo), std::nullopt);  // no origin
  environment::testing::git(repo, {"remote", "add", "origin", "https://git.example.org/o/r.git"});
  EXPECT_EQ(gp::detect_forge_from_repo_path(repo), std::nullopt);  // no known forge
  environment::testing::git(repo, {"remote", "set-url", "origin", "git@gitlab.com:grp/sub/proj.git"});
  auto info = gp::detect_forge_from_repo_path(repo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->forge_type, forge::ForgeType::GitLab);
  EXPECT_EQ(info->hostname, "gitlab.com");
  EXPECT_EQ(info->owner, "grp");
  EXPECT_EQ(info->repo, "sub/proj");
}

TEST(ForgeClientCache, RemovesOnlyTheAccountsResolutions) {
  state::ForgeClientCache cache;
  cache.entries["p1"].account_id = "a";
  cache.entries["p2"].account_id = "b";
  cache.entries["p3"].account_id = "a";
  cache.remove_account("a");
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries.begin()->first, "p2");
}

}  // namespace
}  // namespace vornelith::testing

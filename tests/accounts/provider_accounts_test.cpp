// Fresh tokens, account health and the project's forge resolution over a real database and vault,
// with the account-linking service and Taiga as fakes on 127.0.0.1 and clocks the tests move.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/forge_fixture.hpp"
#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/account_tokens.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "environment/git_credentials.hpp"
#include "events/events.hpp"
#include "session_services/session_services.hpp"
#include "accounts/token_refresh.hpp"
#include "environment/git_fixture.hpp"

namespace vornelith::accounts {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;
using testing::HttpExchange;
using testing::HttpReply;
using testing::json_reply;
using testing::LoopbackHttpServer;

std::string jwt(const std::string& claims) { return "eyJhbGciOiJIUzI1NiJ9." + base64url_encode(claims) + ".c2ln"; }

TEST(OAuthRefreshDecision, ExpiryFirstThenTheStoredTime) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::string stored = format_rfc3339(SystemTime(now - std::chrono::seconds(10)));
  auto ago = [&](int s) { return format_rfc3339(SystemTime(now - std::chrono::seconds(s))); };
  struct Case {
    std::string name, token, updated_at;
    bool refresh;
  } cases[] = {
      {"exp 59 s ahead", jwt("{\"exp\":1800000059}"), stored, true},
      {"exp 60 s ahead", jwt("{\"exp\":1800000060}"), ago(100000), false},
      {"exp passed", jwt("{\"exp\":1}"), stored, true},
      {"negative exp", jwt("{\"exp\":-5}"), stored, true},
      {"float exp, 3300 s", jwt("{\"exp\":1.7e9}"), ago(3300), false},
      {"float exp, 3301 s", jwt("{\"exp\":1.7e9}"), ago(3301), true},
      {"opaque, 3301 s", "gho_opaque", ago(3301), true},
      {"opaque, unparsable time", "gho_opaque", "yesterday", false},
      {"padded payload", "h." + base64_encode("{\"exp\":1800000059}") + ".s", stored, true},
      {"four segments", "a." + base64url_encode("{\"exp\":1}") + ".b.c", stored, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_tokens::oauth_token_needs_refresh(c.token, c.updated_at, now), c.refresh);
  }
}

class ProviderAccountsTest : public testing::ForgeCommandTest {
 protected:
  ProviderAccountsTest() {
    environment::testing::isolate_libgit2_config(home_.home());
    open_database();
    issues::TrackerEndpoints e;
    e.account_linking = linking_.url();
    endpoints_.emplace(e);
    account_health::clear_all_auth_cooldowns();
    account_health::set_cooldown_clock([this] { return clock_; });
  }
  ~ProviderAccountsTest() override {
    account_health::set_cooldown_clock(nullptr);
    account_health::clear_all_auth_cooldowns();
  }
  db::ForgeTokenRow row(const std::string& id) { return *db::get_forge_token(app_.database(), id); }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : drain()) names.push_back(e.name);
    return names;
  }
  std::string add_project(const std::string& name, const std::string& origin) {
    auto dir = tmp_ / name;
    environment::testing::init_repo(dir);
    environment::testing::git(dir, {"remote", "add", "origin", origin});
    return db::create_project(app_.database(), {.name = name, .path = dir.string()}).id;
  }

  std::atomic<int> refreshes_{0};
  std::function<HttpReply(const HttpExchange&)> linking_answer_ = [](const HttpExchange&) {
    return json_reply(R"({"access_token":"fresh-access","refresh_token":"rotated"})");
  };
  LoopbackHttpServer linking_{[this](const HttpExchange& x) {
    ++refreshes_;
    return linking_answer_(x);
  }};
  std::optional<issues::ScopedTrackerEndpoints> endpoints_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
};

TEST_F(ProviderAccountsTest, ARefreshStoresTheRotationClearsCooldownsAndAnnouncesOnce) {
  add_account("gh", "github.com", "github", jwt("{\"exp\":1}"), "Work", std::nullopt, std::string("first-refresh"));
  account_health::report_auth_failure_for_token(*app_.events, "other", "gitlab", std::nullopt, false, "401");
  drain();
  EXPECT_EQ(forge_accounts::ensure_fresh_oauth_token(app_, row("gh")), "fresh-access");
  const auto x = linking_.exchanges().at(0);
  EXPECT_EQ(x.method, "POST");
  EXPECT_EQ(x.target, "/api/oauth/refresh/github");
  EXPECT_EQ(Json::parse(x.body), (Json{{"refresh_token", "first-refresh"}}));
  EXPECT_EQ(row("gh").token, "fresh-access");
  EXPECT_EQ(row("gh").refresh_token, "rotated");
  EXPECT_FALSE(account_health::auth_cooldown_active("other"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"forge:tokens_changed"});

  // A fresh token is used as it is; an answer without a new refresh token keeps the stored one.
  EXPECT_EQ(forge_accounts::ensure_fresh_oauth_token(app_, row("gh")), "fresh-access");
  EXPECT_EQ(refreshes_, 1);
  db::ForgeTokenUpdate stale;
  stale.token = jwt("{\"exp\":2}");
  db::update_forge_token(app_.database(), "gh", stale);
  linking_answer_ = [](const HttpExchange&) { return json_reply(R"({"access_token":"second"})"); };
  EXPECT_EQ(forge_accounts::ensure_fresh_oauth_token(app_, row("gh")), "second");
  EXPECT_EQ(row("gh").refresh_token, "rotated");
  expect_not_logged("rotated");
  expect_not_logged("first-refresh");
}

TEST_F(ProviderAccountsTest, ARefusedRefreshAsksForReconnectOnceAndKeepsTheRow) {
  add_account("gh", "github.com", "github", jwt("{\"exp\":1}"), std::nullopt, std::nullopt, std::string("r1"));
  linking_answer_ = [](const HttpExchange&) { return json_reply("denied", 401); };
  const auto failed = failure([&] { forge_accounts::ensure_fresh_oauth_token(app_, row("gh")); });
  EXPECT_EQ(failed.code, "forge");
  EXPECT_EQ(failed.text,
            "OAuth token refresh failed for github (401 Unauthorized): denied. You may need to reconnect your account "
            "in Settings.");
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "forge:reconnect_needed");
  EXPECT_EQ(Json::parse(events[0].payload_json),
            (Json{{"forge_type", "github"}, {"label", nullptr}, {"token_id", "gh"}, {"is_oauth", true},
                  {"reason", "The account's sign-in expired and could not be refreshed."}}));
  EXPECT_EQ(row("gh").refresh_token, "r1");
  EXPECT_EQ(row("gh").token, jwt("{\"exp\":1}"));
  clock_ += std::chrono::seconds(10);
  failure([&] { forge_accounts::ensure_fresh_oauth_token(app_, row("gh")); });
  EXPECT_TRUE(drain().empty());
  // Without the state nothing is reported.
  clock_ += std::chrono::seconds(900);
  failure([&] { account_tokens::ensure_fresh_oauth_token(app_.database(), nullptr, "gh"); });
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(failure([&] { account_tokens::ensure_fresh_oauth_token(app_.database(), nullptr, "nope"); }).text,
            "Account not found: nope");
}

TEST_F(ProviderAccountsTest, TwoConcurrentRefreshesSpendTheRefreshTokenOnce) {
  add_account("gh", "github.com", "github", jwt("{\"exp\":1}"), std::nullopt, std::nullopt, std::string("once"));
  linking_answer_ = [](const HttpExchange& x) {
    // A rotating grant: the token is good exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (Json::parse(x.body)["refresh_token"] != "once") return json_reply("invalid_grant", 400);
    return json_reply(R"({"access_token":"fresh","refresh_token":"next"})");
  };
  std::string a, b;
  std::thread first([&] { a = account_tokens::ensure_fresh_oauth_token(app_.database(), &app_, "gh"); });
  std::thread second([&] { b = account_tokens::ensure_fresh_oauth_token(app_.database(), &app_, "gh"); });
  first.join();
  second.join();
  EXPECT_EQ(a, "fresh");
  EXPECT_EQ(b, "fresh");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(row("gh").refresh_token, "next");
}

TEST_F(ProviderAccountsTest, TaigaRefreshFallsBackToSigningIn) {
  int refresh_status = 500;
  LoopbackHttpServer taiga([&](const HttpExchange& x) {
    if (x.target == "/api/v1/auth/refresh") {
      if (refresh_status != 200) return json_reply("{}", refresh_status);
      return json_reply(R"({"auth_token":"refreshed","refresh":"r2"})");
    }
    if (x.target == "/api/v1/auth") return json_reply(R"({"auth_token":"signed-in"})");
    return json_reply("{}", 404);
  });
  add_account("tg", host_of(taiga), "taiga", "old", std::nullopt, std::string("me"), std::string("r1"),
              std::string("pw"));
  EXPECT_EQ(forge_accounts::ensure_fresh_taiga_token(app_, row("tg")), "signed-in");
  EXPECT_EQ(row("tg").token, "signed-in");
  EXPECT_EQ(row("tg").refresh_token, "r1");
  EXPECT_EQ(Json::parse(taiga.exchanges().at(1).body),
            (Json{{"type", "normal"}, {"username", "me"}, {"password", "pw"}}));
  refresh_status = 200;
  EXPECT_EQ(forge_accounts::ensure_fresh_taiga_token(app_, row("tg")), "refreshed");
  EXPECT_EQ(row("tg").refresh_token, "r2");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"forge:tokens_changed", "forge:tokens_changed"}));
  // No password to sign in with: a failed refresh leaves the stored token in use.
  refresh_status = 500;
  add_account("tg2", host_of(taiga), "taiga", "kept", std::nullopt, std::nullopt, std::string("r"));
  EXPECT_EQ(forge_accounts::ensure_fresh_taiga_token(app_, row("tg2")), "kept");
  expect_not_logged("pw");
}

TEST_F(ProviderAccountsTest, CooldownsPerAccountAndOnlyForProviderAuthFailures) {
  auto report = [&](const std::string& id) {
    account_health::report_auth_failure_for_token(*app_.events, id, "github", std::nullopt, false, "401");
    return drain().size();
  };
  EXPECT_EQ(report("A"), 1u);
  clock_ += std::chrono::seconds(10);
  EXPECT_EQ(report("A"), 0u);
  EXPECT_EQ(report("B"), 1u);
  clock_ += std::chrono::milliseconds(889'999);
  EXPECT_EQ(report("A"), 0u);
  clock_ += std::chrono::milliseconds(1);
  EXPECT_EQ(report("A"), 1u);
  account_health::clear_all_auth_cooldowns();
  EXPECT_EQ(report("A"), 1u);

  add_account("acc", "github.com", "github", "t", std::string("Work"));
  const std::string bound = add_project("bound", "https://github.com/acme/bound.git");
  const std::string plain = add_project("plain", "https://github.com/acme/plain.git");
  db::update_project_forge_token(app_.database(), bound, "acc");
  account_health::report_provider_auth_error(app_, bound, Error::forge("boom"));
  account_health::report_provider_auth_error(app_, plain, Error::provider_auth("boom"));
  account_health::report_provider_auth_error(app_, "missing", Error::provider_auth("boom"));
  EXPECT_TRUE(drain().empty());
  account_health::report_provider_auth_error(app_, bound, Error::provider_auth("Bad credentials"));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0].payload_json)["reason"], "Bad credentials");
  EXPECT_EQ(Json::parse(events[0].payload_json)["label"], "Work");
  EXPECT_TRUE(logs_.contains("account acc (github) was rejected by the provider; prompting reconnect: Bad credentials"));
}

TEST_F(ProviderAccountsTest, ResolutionPicksTheRemoteHostsAccountAndRebindsTheProject) {
  add_account("elsewhere", "bitbucket.org", "bitbucket", "bb-token");
  add_account("b", "github.com", "github", "token-b", std::string("B"));
  add_account("a", "github.com", "github", "token-a", std::string("A"));
  const std::string p = add_project("app", "https://github.com/acme/app.git");
  std::vector<std::string> tokens;
  auto factory = [&](const forge::ForgeInfo& info, const std::string& token, const std::optional<std::string>& user,
                     bool oauth) {
    tokens.push_back(token);
    return forge::ForgeClient::make(info, token, user, oauth);
  };
  auto clock = std::chrono::steady_clock::now();
  auto resolve = [&] { git_provider::resolve_forge_client_with(app_, p, factory, [&] { return clock; }); };

  // Bound to another host's account: it counts as none.
  db::update_project_forge_token(app_.database(), p, "elsewhere");
  resolve();
  EXPECT_EQ(tokens.back(), "token-a");
  EXPECT_EQ(db::get_project(app_.database(), p).forge_token_id, "a");

  // A deleted bound account: the first by label again, and rebound.
  db::update_project_forge_token(app_.database(), p, "deleted");
  app_.forge_client_cache->entries.clear();
  resolve();
  EXPECT_EQ(db::get_project(app_.database(), p).forge_token_id, "a");

  // 299 s later the cached resolution serves without reading anything; at 300 s it is read again.
  db::delete_project(app_.database(), p);
  clock += std::chrono::seconds(299);
  EXPECT_NO_THROW(resolve());
  clock += std::chrono::seconds(1);
  EXPECT_EQ(failure(resolve).text, "Not found: Project not found: " + p);

  const std::string q = add_project("other", "https://github.com/acme/other.git");
  stdfs::remove_all(tmp_ / "other");
  EXPECT_EQ(failure([&] { git_provider::resolve_forge_client(app_, q); }).code, "user_message");
  const std::string none = add_project("none", "https://gitlab.example.test/g/none.git");
  EXPECT_EQ(failure([&] { git_provider::resolve_forge_client(app_, none); }).text,
            "No account saved for gitlab.example.test. Add one in Settings > Accounts.");
}

// The forge is read from the origin URL as git fetches it, unless an insteadOf rewrite made it name
// no forge (a local copy, a mirror no account serves): then from remote.origin.url as written.
TEST_F(ProviderAccountsTest, TheForgeOfARewrittenOriginIsTheConfiguredOnesWhereTheRewriteNamesNone) {
  add_account("gl", "gitlab.example.test", "gitlab", "gl-token");
  add_account("mirror", "git.mirror.test:8443", "gitlab", "mirror-token");
  const std::string configured = "https://gitlab.example.test/team/app.git";
  struct Case {
    std::string name, instead_of, base;  // url.<base>.insteadOf = instead_of; none when empty
    std::optional<std::string> host, owner;  // the forge found; none when nothing names one
  } cases[] = {
      {"no rewrite", "", "", "gitlab.example.test", "team"},
      {"to a local path", "https://gitlab.example.test/team/", (tmp_ / "copies").string() + "/",
       "gitlab.example.test", "team"},
      {"to a file URL", "https://gitlab.example.test/", "file://" + (tmp_ / "copies").string() + "/",
       "gitlab.example.test", "team"},
      {"to another URL of the same forge", "https://gitlab.example.test/team/", "git@gitlab.example.test:fork/",
       "gitlab.example.test", "fork"},
      {"to a mirror no account serves", "https://gitlab.example.test/", "https://git.other.test/",
       "gitlab.example.test", "team"},
      {"to a mirror an account serves", "https://gitlab.example.test/", "https://git.mirror.test/", std::nullopt,
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = add_project("app" + std::to_string(++n), configured);
    const stdfs::path dir = tmp_ / ("app" + std::to_string(n));
    if (!c.instead_of.empty())
      environment::testing::git(dir, {"config", "url." + c.base + ".insteadOf", c.instead_of});
    const auto forge = git_provider::detect_forge_from_repo_path(dir, app_.database_slot.get());
    ASSERT_EQ(forge.has_value(), c.host.has_value());
    if (!forge) continue;
    EXPECT_EQ(forge->hostname, *c.host);
    EXPECT_EQ(forge->owner, *c.owner);
    EXPECT_EQ(forge->repo, "app");
    // The project's forge client is built for that forge, with the account of its host.
    std::optional<forge::ForgeInfo> built;
    std::string token;
    git_provider::resolve_forge_client_with(app_, project, [&](const forge::ForgeInfo& info, const std::string& t,
                                                               const std::optional<std::string>& user, bool oauth) {
      built = info;
      token = t;
      return forge::ForgeClient::make(info, t, user, oauth);
    });
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->owner, *c.owner);
    EXPECT_EQ(token, "gl-token");
  }
}

TEST_F(ProviderAccountsTest, GitCredentialsCarryTheAccountsHostAndATagReachesTheOrigin) {
  add_account("bb", "bitbucket.org", "bitbucket", "bb-token", std::nullopt, std::nullopt, std::string("refresh"));
  const stdfs::path origin = tmp_ / "origin.git";
  environment::testing::init_repo(origin, true);
  const std::string p = add_project("tagged", origin.string());
  environment::testing::write_text(tmp_ / "tagged" / "f.txt", "x");
  environment::testing::git(tmp_ / "tagged", {"add", "."});
  environment::testing::git(tmp_ / "tagged", {"commit", "-qm", "one"});
  db::update_project_forge_token(app_.database(), p, "bb");
  *app_.project_git_auth = forge_accounts::project_git_auth_lookup(app_.database_slot);
  const auto auth = session_services::git_provider::resolve_project_git_auth(app_, p);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->host, "bitbucket.org");
  EXPECT_TRUE(auth->bitbucket_oauth);
  call("git_create_tag", {{"path", (tmp_ / "tagged").string()}, {"project_id", p}, {"tag_name", "v1"},
                          {"message", "first"}, {"branch", nullptr}});
  EXPECT_FALSE(environment::testing::git(origin, {"rev-parse", "refs/tags/v1"}).empty());
}

TEST_F(ProviderAccountsTest, ConnectOpensTheLinkingPageAndRecordsTheFlow) {
  std::vector<std::string> opened;
  *app_.open_url = [&](const std::string& url) { opened.push_back(url); };
  call("open_oauth_connect", {{"forge_type", "GitHub"}});
  EXPECT_EQ(opened, std::vector<std::string>{linking_.url("/connect/github")});
  EXPECT_EQ(app_.connect_flows->expires.count("github"), 1u);
  for (const char* refused : {"taiga", "gitea", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(call_failure("open_oauth_connect", {{"forge_type", refused}}).text,
              std::string("Invalid operation: OAuth is not supported for '") + refused +
                  "'. Use manual token entry in Settings.");
  }
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(commands::command_table().find("open_oauth_connect")->desktop_only);
  *app_.open_url = [](const std::string&) { throw std::runtime_error("no browser"); };
  EXPECT_EQ(call_failure("open_oauth_connect", {{"forge_type", "jira"}}).text,
            "Internal error: Failed to open browser: no browser");
}

}  // namespace
}  // namespace vornelith::accounts

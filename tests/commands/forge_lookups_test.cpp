// Token checks, scopes and what an account reaches, through the command table, against fake
// providers on 127.0.0.1 and real repositories whose origin names the forge.

#include <gtest/gtest.h>

#include <atomic>

#include "../environment/git_fixture.hpp"
#include "commands/forge_fixture.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "accounts/account_tokens.hpp"
#include "issues/taiga.hpp"
#include "state/database_slot.hpp"

namespace vornelith::testing {
namespace {

using Json = codec::Json;
namespace at = accounts::account_tokens;

// Every provider address aimed at one fake.
class ProviderLookups : public ForgeCommandTest {
 protected:
  ProviderLookups()
      : fake_([this](const HttpExchange& e) { return handler_ ? handler_(e) : json_reply("{}", 404); }),
        endpoints_(aimed_at(fake_)),
        db_(open_database()) {}

  static issues::TrackerEndpoints aimed_at(const LoopbackHttpServer& fake) {
    issues::TrackerEndpoints e;
    e.github_public_host = "github.com";
    e.github_api = fake.url("/gh");
    e.bitbucket_api = fake.url("/bb");
    e.linear_graphql = fake.url("/linear");
    e.trello_api = fake.url("/trello/1");
    return e;
  }
  std::vector<HttpExchange> sent() const { return fake_.exchanges(); }

  std::function<HttpReply(const HttpExchange&)> handler_;
  LoopbackHttpServer fake_;
  issues::ScopedTrackerEndpoints endpoints_;
  db::Database db_;
};

TEST_F(ProviderLookups, VerifyByProvider) {
  struct Case {
    std::string type;
    std::optional<std::string> username;
    std::string outcome;  // "ok", a name, or the error as shown
  } cases[] = {
      {"GitHub", std::nullopt, "ok"},
      {"gitLAB", std::nullopt, "ok"},
      {"taiga", std::nullopt, "ok"},
      {"jira", " ", "ok"},
      {"jira", "", "Invalid operation: Email is required for Jira"},
      {"jira", std::nullopt, "Invalid operation: Email is required for Jira"},
      {"Jira", "a@b.c", "Invalid operation: Unknown Git provider: Jira"},
      {"Linear", std::nullopt, "Invalid operation: Unknown Git provider: Linear"},
  };
  for (const auto& c : cases) {
    Json args{{"forge_type", c.type}, {"token", "tok-secret-1"}};
    if (c.username) args["username"] = *c.username;
    std::string outcome;
    try {
      outcome = call("verify_forge_token", args).get<std::string>();
    } catch (const Error& e) {
      outcome = e.display();
    }
    EXPECT_EQ(outcome, c.outcome) << c.type;
  }
  EXPECT_TRUE(sent().empty());
  expect_not_logged("tok-secret-1");
  EXPECT_TRUE(logs_.contains("verify_forge_token: forge_type=GitHub, token_len=12"));
}

TEST_F(ProviderLookups, VerifyBitbucketAsksForTheUser) {
  handler_ = [](const HttpExchange& e) {
    if (e.header("Authorization") == std::optional<std::string>("Bearer bad")) return json_reply("{}", 401);
    if (e.header("Authorization") == std::optional<std::string>("Bearer nameless")) return json_reply(R"({"a":1})");
    return json_reply(R"({"username":"bb-user","nickname":"n"})");
  };
  EXPECT_EQ(call("verify_forge_token", {{"forge_type", "BitBucket"}, {"token", "tok"}, {"username", "me"}}), "bb-user");
  EXPECT_EQ(call("verify_forge_token", {{"forge_type", "bitbucket"}, {"token", "tok"}}), "bb-user");
  auto exchanges = sent();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].target, "/bb/2.0/user");
  EXPECT_EQ(exchanges[0].header("Authorization")->rfind("Basic ", 0), 0u);
  EXPECT_EQ(exchanges[1].header("Authorization"), std::optional<std::string>("Bearer tok"));

  auto f = call_failure("verify_forge_token", {{"forge_type", "bitbucket"}, {"token", "bad"}});
  EXPECT_EQ(f.code, "provider_auth");
  f = call_failure("verify_forge_token", {{"forge_type", "bitbucket"}, {"token", "nameless"}});
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text.rfind("Failed to parse Bitbucket user response: ", 0), 0u) << f.text;
}

TEST_F(ProviderLookups, VerifyLinearAndTrello) {
  handler_ = [](const HttpExchange& e) {
    if (e.target.rfind("/linear", 0) == 0)
      return json_reply(R"({"errors":[1]})", e.header("Authorization") == std::optional<std::string>("lin-ok") ? 200 : 400);
    return json_reply("{}", e.target.find("token=good") != std::string::npos ? 200 : 401);
  };
  EXPECT_EQ(call("verify_forge_token", {{"forge_type", "linear"}, {"token", "lin-ok"}}), "ok");
  auto linear = sent().back();
  EXPECT_EQ(linear.method, "POST");
  EXPECT_EQ(linear.body, R"({"query":"{ viewer { id } }"})");
  EXPECT_EQ(error_of("verify_forge_token", {{"forge_type", "linear"}, {"token", "lin-bad"}}), "Invalid Linear API key");

  EXPECT_EQ(call("verify_forge_token", {{"forge_type", "trello"}, {"token", "good"}}), "ok");
  EXPECT_EQ(sent().back().target, "/trello/1/members/me?key=&token=good");
  EXPECT_EQ(error_of("verify_forge_token", {{"forge_type", "trello"}, {"token", "bad"}, {"username", "k"}}),
            "Invalid Trello credentials");

  // No answer at all: the failure text must not carry the key or the token of the query.
  issues::TrackerEndpoints closed = aimed_at(fake_);
  closed.trello_api = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/1";
  issues::ScopedTrackerEndpoints scoped(closed);
  auto f = call_failure("verify_forge_token", {{"forge_type", "trello"}, {"token", "trello-tok-77"}, {"username", "key-55"}});
  EXPECT_EQ(f.code, "forge");
  EXPECT_EQ(f.text.rfind("Trello verification failed: ", 0), 0u) << f.text;
  for (const char* leak : {"key=", "token=", "trello-tok-77", "key-55"}) EXPECT_EQ(f.text.find(leak), std::string::npos) << f.text;
  expect_not_logged("trello-tok-77");
}

TEST(TokenScopes, HeaderReadings) {
  using C = at::ForgeTokenCapabilities;
  struct Case {
    std::optional<std::string> header;
    C github;
    C bitbucket;
  } cases[] = {
      {"repo, gist,, read:org", {true, {"repo", "gist", "read:org"}}, {false, {"repo", "gist", "read:org"}}},
      {"public_repo", {true, {"public_repo"}}, {false, {"public_repo"}}},
      {"read:org", {false, {"read:org"}}, {false, {"read:org"}}},
      {std::nullopt, {std::nullopt, {}}, {false, {}}},
      {"", {std::nullopt, {}}, {false, {}}},
      {"repo\x7F", {std::nullopt, {}}, {false, {}}},
      {"repository:write account", {false, {"repository:write account"}}, {true, {"repository:write", "account"}}},
      {"pullrequest,repository:admin", {false, {"pullrequest", "repository:admin"}}, {true, {"pullrequest", "repository:admin"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at::github_scopes_from_header(c.header), c.github) << c.header.value_or("(none)");
    EXPECT_EQ(at::bitbucket_scopes_from_header(c.header), c.bitbucket) << c.header.value_or("(none)");
  }
}

TEST_F(ProviderLookups, ScopesOfStoredAccounts) {
  handler_ = [](const HttpExchange& e) {
    if (e.target == "/gh/user") return HttpReply{200, {{"x-oauth-scopes", "repo, gist,, read:org"}}, "{}"};
    if (e.target == "/api/v3/user") return HttpReply{200, {}, "{}"};
    if (e.target == "/api/v4/user") return HttpReply{200, {}, "not even json"};
    if (e.target == "/api/v4/personal_access_tokens/self") return json_reply(R"({"scopes":["read_api","read_user"]})");
    if (e.target == "/bb/2.0/user") return HttpReply{200, {{"x-oauth-scopes", "repository:write account"}}, "{}"};
    return json_reply("{}", 401);
  };
  add_account("gh", "github.com", "github", "gh-tok");
  add_account("ghe", host_of(fake_), "GitHub", "ghe-tok");
  add_account("gl-oauth", host_of(fake_), "gitlab", "gl-access", std::nullopt, std::nullopt, "gl-refresh");
  add_account("gl-pat", host_of(fake_), "gitlab", "gl-pat");
  add_account("bb", "bitbucket.org", "bitbucket", "bb-tok", std::nullopt, "bob", "bb-refresh");
  add_account("trello", "trello.com", "trello", "tr-tok");

  EXPECT_EQ(codec::dump(call("check_forge_token_scopes", {{"token_id", "gh"}})),
            R"({"can_create_repos":true,"scopes":["repo","gist","read:org"]})");
  EXPECT_EQ(sent().back().header("Authorization"), std::optional<std::string>("Bearer gh-tok"));
  EXPECT_EQ(sent().back().header("User-Agent"), std::optional<std::string>("Vornelith"));
  EXPECT_EQ(codec::dump(call("check_forge_token_scopes", {{"token_id", "ghe"}})), R"({"can_create_repos":null,"scopes":[]})");
  EXPECT_EQ(codec::dump(call("check_forge_token_scopes", {{"token_id", "gl-oauth"}})),
            R"({"can_create_repos":true,"scopes":["api","read_user"]})");  // the body is never read
  EXPECT_EQ(codec::dump(call("check_forge_token_scopes", {{"token_id", "gl-pat"}})),
            R"({"can_create_repos":false,"scopes":["read_api","read_user"]})");
  EXPECT_EQ(sent().back().header("PRIVATE-TOKEN"), std::optional<std::string>("gl-pat"));
  EXPECT_EQ(codec::dump(call("check_forge_token_scopes", {{"token_id", "bb"}})),
            R"({"can_create_repos":true,"scopes":["repository:write","account"]})");
  EXPECT_EQ(sent().back().header("Authorization"), std::optional<std::string>("Bearer bb-tok"));  // OAuth: no name

  const size_t before = sent().size();
  EXPECT_EQ(error_of("check_forge_token_scopes", {{"token_id", "trello"}}), "Invalid operation: Unknown Git provider: trello");
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(error_of("check_forge_token_scopes", {{"token_id", "nope"}}), "Account not found: nope");
}

TEST(TokenScopes, GitLabTokenInfoNeedsItsScopes) {
  EXPECT_EQ(at::gitlab_scopes_from_token_info(R"({"scopes":["api"],"name":"x"})"), (at::ForgeTokenCapabilities{true, {"api"}}));
  for (const char* body : {"{}", "[]", R"({"scopes":"api"})", "nope"}) {
    try {
      at::gitlab_scopes_from_token_info(body);
      ADD_FAILURE() << body;
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("Failed to parse GitLab token info: ", 0), 0u) << e.message();
    }
  }
}

TEST_F(ProviderLookups, RepositoriesWorkspacesAndProjects) {
  handler_ = [](const HttpExchange& e) {
    if (e.target.rfind("/gh/user/repos", 0) == 0 || e.target.rfind("/gh/search", 0) == 0) return json_reply("[]");
    if (e.target.rfind("/bb/2.0/workspaces/", 0) == 0)
      return json_reply(R"({"values":[{"key":"K1","name":"One","uuid":"u"},{"key":"K2","name":"Two"}],"next":"x"})");
    return json_reply("[]");
  };
  add_account("gh", "github.com", "GitHub", "gh-tok");
  add_account("bb", "bitbucket.org", "bitbucket", "bb-tok", std::nullopt, "bob");
  add_account("tg", "tree.taiga.io", "taiga", "tg-tok");

  call("list_forge_repos", {{"token_id", "gh"}});
  EXPECT_NE(sent().back().target.find("page=1"), std::string::npos) << sent().back().target;
  call("list_forge_repos", {{"token_id", "gh"}, {"page", 0}});
  EXPECT_NE(sent().back().target.find("page=0"), std::string::npos) << sent().back().target;
  EXPECT_TRUE(logs_.contains("list_forge_repos: forge_type=GitHub, hostname=github.com"));

  size_t before = sent().size();
  EXPECT_EQ(call("list_forge_projects", {{"token_id", "gh"}, {"workspace", "w"}}), Json::array());
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(codec::dump(call("list_forge_projects", {{"token_id", "bb"}, {"workspace", "a b/c"}})),
            R"([{"key":"K1","name":"One"},{"key":"K2","name":"Two"}])");
  EXPECT_EQ(sent().back().target, "/bb/2.0/workspaces/a%20b%2Fc/projects?pagelen=100");
  EXPECT_EQ(sent().back().header("Authorization")->rfind("Basic ", 0), 0u);
  call("list_forge_projects", {{"token_id", "bb"}, {"workspace", ""}});
  EXPECT_EQ(sent().back().target, "/bb/2.0/workspaces//projects?pagelen=100");

  for (const char* name : {"list_forge_repos", "list_forge_workspaces", "list_forge_projects"}) {
    EXPECT_EQ(error_of(name, {{"token_id", "tg"}, {"workspace", "w"}}), "Invalid operation: Unknown Git provider: taiga");
    EXPECT_EQ(call_failure(name, {{"token_id", "zz"}, {"workspace", "w"}}).text, "Account not found: zz");
  }
  expect_not_logged("gh-tok");
}

TEST_F(ProviderLookups, BitbucketProjectFailures) {
  int status = 200;
  std::string body;
  handler_ = [&](const HttpExchange&) { return json_reply(body, status); };
  add_account("bb", "bitbucket.org", "bitbucket", "bb-tok");
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string prefix;
  } cases[] = {
      {200, R"({"values":[{"key":"K"}]})", "forge", "Failed to parse Bitbucket projects: "},
      {200, R"({"size":0})", "forge", "Failed to parse Bitbucket projects: "},
      {401, R"({"error":{"message":"Bad credentials"}})", "provider_auth", "Bitbucket"},
      {500, "", "forge", "Bitbucket"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto f = call_failure("list_forge_projects", {{"token_id", "bb"}, {"workspace", "w"}});
    EXPECT_EQ(f.code, c.code) << c.body;
    EXPECT_EQ(f.text.rfind(c.prefix, 0), 0u) << f.text;
  }
}

TEST(TaigaReadings, UserIdAndProjects) {
  EXPECT_EQ(at::taiga_user_id_from_me(R"({"id":42,"username":"a"})"), 42);
  for (const char* me : {R"({"id":"42"})", R"({"id":1.5})", R"({"id":18446744073709551615})", "{}", "[1]"}) {
    try {
      at::taiga_user_id_from_me(me);
      ADD_FAILURE() << me;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Could not read user ID from Taiga") << me;
    }
  }
  EXPECT_EQ(at::taiga_projects_from_list(R"([{"id":1,"name":"A"},{"id":"2","name":"B"},{"name":"C"},{"id":3},)"
                                         R"({"id":-4,"name":"D"},7])"),
            (std::vector<at::TaigaProject>{{"1", "A"}, {"-4", "D"}}));
}

// A Taiga fake behind each way of writing the stored host: the request must reach it.
TEST_F(ProviderLookups, TaigaProjectsOfTheUser) {
  handler_ = [](const HttpExchange& e) {
    if (e.target == "/api/v1/users/me") return json_reply(R"({"id":7})");
    if (e.target == "/api/v1/projects?member=7&order_by=user_order&slight=true")
      return json_reply(R"([{"id":10,"name":"Board"}])");
    return json_reply("{}", 404);
  };
  add_account("bare", host_of(fake_), "taiga", "tg-tok");
  add_account("full", fake_.url("/") + "/", "taiga", "tg-tok");
  add_account("caps", "HTTP://" + host_of(fake_), "taiga", "tg-tok");
  for (const char* id : {"bare", "full", "caps"}) {
    EXPECT_EQ(codec::dump(call("list_taiga_projects", {{"token_id", id}})), R"([{"id":"10","name":"Board"}])") << id;
    EXPECT_EQ(sent().back().header("Authorization"), std::optional<std::string>("Bearer tg-tok"));
  }
  EXPECT_EQ(call_failure("list_taiga_projects", {{"token_id", "zz"}}).text, "Account not found: zz");
  handler_ = [](const HttpExchange&) { return json_reply(R"({"id":"7"})"); };
  EXPECT_EQ(call_failure("list_taiga_projects", {{"token_id", "bare"}}).text, "Could not read user ID from Taiga");
  handler_ = [](const HttpExchange&) { return json_reply("{}", 403); };
  EXPECT_EQ(call_failure("list_taiga_projects", {{"token_id", "bare"}}).text.rfind("Taiga users/me failed: ", 0), 0u);
}

TEST(TaigaBase, FullAddressesInAnyLetterCase) {
  struct Case {
    std::string host;
    std::string base;
  } cases[] = {
      {"httpd.example.org", "https://httpd.example.org/api/v1"},
      {"tree.taiga.io", "https://tree.taiga.io/api/v1"},
      {"https://t.example/", "https://t.example/api/v1"},
      {"HTTPS://t.example//", "HTTPS://t.example/api/v1"},
      {"http://t.example", "http://t.example/api/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(issues::taiga_base(c.host), c.base) << c.host;
}

// The user name of a project's forge account, from real repositories whose origin names the
// public forges (their API bases aimed at the fake).
class ForgeUsername : public ProviderLookups {
 protected:
  ForgeUsername() { environment::testing::isolate_libgit2_config(home_.home()); }
  std::string project_with_origin(const std::string& name, const std::string& origin, std::optional<std::string> account) {
    auto dir = tmp_ / name;
    environment::testing::init_repo(dir);
    environment::testing::git(dir, {"remote", "add", "origin", origin});
    auto p = db::create_project(db_, {.name = name, .path = dir.string()});
    if (account) db::update_project_forge_token(db_, p.id, *account);
    return p.id;
  }
};

TEST_F(ForgeUsername, CachedPerAccount) {
  std::atomic<int> gh_calls{0};
  handler_ = [&](const HttpExchange& e) {
    if (e.target == "/gh/user") {
      ++gh_calls;
      return json_reply(e.header("Authorization") == std::optional<std::string>("Bearer no-login") ? R"({"id":1})"
                                                                                                   : R"({"login":"octo"})");
    }
    if (e.target == "/bb/2.0/user") return json_reply(R"({"display_name":"x"})");
    return json_reply("{}", 404);
  };
  add_account("gh", "github.com", "github", "gh-tok");
  add_account("bb", "bitbucket.org", "bitbucket", "bb-tok");
  const std::string none = project_with_origin("none", "https://github.com/o/none.git", std::nullopt);
  const std::string a = project_with_origin("a", "https://github.com/o/a.git", "gh");
  const std::string b = project_with_origin("b", "https://github.com/o/b.git", "gh");
  const std::string bb = project_with_origin("bbp", "https://bitbucket.org/w/r.git", "bb");

  EXPECT_TRUE(call("get_forge_username", {{"project_id", none}}).is_null());
  EXPECT_EQ(gh_calls, 0);
  EXPECT_EQ(call("get_forge_username", {{"project_id", a}}), "octo");
  db::ForgeTokenUpdate changed;
  changed.token = "changed";
  db::update_forge_token(db_, "gh", changed);
  EXPECT_EQ(call("get_forge_username", {{"project_id", a}}), "octo");
  EXPECT_EQ(call("get_forge_username", {{"project_id", b}}), "octo");  // the same account, one entry
  EXPECT_EQ(gh_calls, 1);

  EXPECT_EQ(call("get_forge_username", {{"project_id", bb}}), "unknown");
  const size_t before = sent().size();
  EXPECT_EQ(call("get_forge_username", {{"project_id", bb}}), "unknown");
  EXPECT_EQ(sent().size(), before);

  EXPECT_EQ(call_failure("get_forge_username", {{"project_id", "nope"}}).text, "Not found: Project not found: nope");
}

TEST_F(ForgeUsername, FailuresAreNotCachedAndRebindsCacheUnderTheResolvedAccount) {
  int gh_calls = 0;
  handler_ = [&](const HttpExchange& e) {
    ++gh_calls;
    if (e.header("Authorization") == std::optional<std::string>("Bearer no-login")) return json_reply(R"({"id":1})");
    return json_reply(R"({"login":"from-)" + e.header("Authorization")->substr(7) + "\"}");
  };
  add_account("broken", "github.com", "github", "no-login");
  const std::string p = project_with_origin("p", "https://github.com/o/p.git", "broken");
  for (int i = 0; i < 2; ++i) {
    auto f = call_failure("get_forge_username", {{"project_id", p}});
    EXPECT_EQ(f.code, "forge");
    EXPECT_EQ(f.text.rfind("Failed to parse GitHub response", 0), 0u) << f.text;
  }
  EXPECT_EQ(gh_calls, 2);
  EXPECT_TRUE(app_.forge_username_cache->names.empty());

  // The project names an account of another host: resolution takes the host's own account, and
  // the name is that account's.
  add_account("ghe-only", "ghe.example", "github", "other-host-tok");
  add_account("hub", "github.com", "github", "hub-tok");
  db::delete_forge_token(db_, "broken");
  const std::string rebound = project_with_origin("rebound", "https://github.com/o/q.git", "ghe-only");
  EXPECT_EQ(call("get_forge_username", {{"project_id", rebound}}), "from-hub-tok");
  EXPECT_EQ(app_.forge_username_cache->names.count("hub"), 1u);
  EXPECT_EQ(app_.forge_username_cache->names.count("ghe-only"), 0u);
}

class FolderForge : public ForgeUsername {};

TEST_F(FolderForge, AnalyzeAndDetect) {
  auto plain = tmp_ / "plain-folder";
  std::filesystem::create_directories(plain);
  EXPECT_EQ(codec::dump(call("analyze_folder", {{"path", plain.string()}})),
            R"({"is_git_repo":false,"has_remote":false,"remote_url":null,"forge_info":null,)"
            R"("matching_token_id":null,"folder_name":"plain-folder"})");
  EXPECT_TRUE(call("detect_forge_from_path", {{"path", plain.string()}}).is_null());

  add_account("second", "github.com", "github", "t", "b-label");
  add_account("first", "github.com", "github", "t", "a-label");
  const std::string p = project_with_origin("known", "git@github.com:octo/known.git", std::nullopt);
  const std::string path = db::get_project(db_, p).path;
  auto analysis = call("analyze_folder", {{"path", path + "/"}});
  EXPECT_EQ(analysis["is_git_repo"], true);
  EXPECT_EQ(analysis["remote_url"], "git@github.com:octo/known.git");
  EXPECT_EQ(codec::dump(analysis["forge_info"]),
            R"({"forge_type":"github","hostname":"github.com","owner":"octo","repo":"known"})");
  EXPECT_EQ(analysis["matching_token_id"], "first");
  EXPECT_EQ(analysis["folder_name"], "known");
  EXPECT_EQ(call("detect_project_forge", {{"project_id", p}}), analysis["forge_info"]);
  EXPECT_EQ(call("detect_forge_from_path", {{"path", path}}), analysis["forge_info"]);

  // An unknown host needs no database: none is open here.
  const std::string unknown = project_with_origin("elsewhere", "https://git.example.org/o/r.git", std::nullopt);
  const std::string unknown_path = db::get_project(db_, unknown).path;
  app_.database_slot->database.reset();
  auto other = call("analyze_folder", {{"path", unknown_path}});
  EXPECT_EQ(other["has_remote"], true);
  EXPECT_EQ(other["remote_url"], "https://git.example.org/o/r.git");
  EXPECT_TRUE(other["forge_info"].is_null());
  EXPECT_TRUE(other["matching_token_id"].is_null());
  EXPECT_EQ(error_of("analyze_folder", {{"path", path}}), "Internal error: Database not initialized");
}

TEST_F(FolderForge, ImportAndCreationNeedTheirFields) {
  EXPECT_NE(error_of("import_project", {{"request", Json::object()}}).find("missing field `path`"), std::string::npos);
  EXPECT_NE(error_of("create_new_project",
                     {{"request", {{"token_id", "t"}, {"repo_name", "r"}, {"is_personal", true}}}})
                .find("missing field `private`"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing

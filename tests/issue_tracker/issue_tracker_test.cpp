// Resolving a project's issue tracker from real database rows, project files and git
// repositories; Jira OAuth accounts against an Atlassian fake on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../environment/git_fixture.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/linear.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_issue_tracker.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

namespace it = issue_tracker;
using environment::testing::git;
using environment::testing::write_text;
using issues::IssueTrackerType;

class IssueTrackerResolutionTest : public CommandTest {
 protected:
  IssueTrackerResolutionTest() {
    environment::testing::isolate_libgit2_config(home_.home());
    db_ = open_database();
    secrets::set_default_vault(vault_);
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
  }
  ~IssueTrackerResolutionTest() override {
    http::set_api_client(nullptr);
    secrets::set_default_vault(nullptr);
  }

  // A project over a new repository with `origin` (none when empty) and `document` as its
  // project file (none when empty).
  std::string add_project(const std::string& name, const std::string& origin, const std::string& document) {
    auto dir = tmp_ / name;
    environment::testing::init_repo(dir);
    if (!origin.empty()) git(dir, {"remote", "add", "origin", origin});
    if (!document.empty()) write_text(dir / ".vorn/project.yaml", document);
    return db::create_project(*db_, {.name = name, .path = dir.string()}).id;
  }
  void add_account(const std::string& id, const std::string& host, const std::string& token,
                   std::optional<std::string> label = std::nullopt, std::optional<std::string> username = std::nullopt,
                   std::optional<std::string> refresh = std::nullopt) {
    db::create_forge_token(*db_, {id, host, "github", token, label, username, refresh, std::nullopt});
  }
  void link_tracker_account(const std::string& project, const std::string& account) {
    db::update_project_issue_tracker_token(*db_, project, account);
  }
  // The resolution's failure as "code: message".
  std::string failure(const std::string& project) {
    try {
      it::resolve_provider_config(app_, project);
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "(resolved)";
  }

  std::shared_ptr<secrets::Vault> vault_ = std::make_shared<secrets::Vault>(tmp_ / "secret.key");
  std::optional<db::Database> db_;
};

TEST(DetectForgeFromUrlTest, HostOwnerAndRepositoryOfEveryRemoteForm) {
  struct Case {
    std::string url;
    std::optional<it::ForgeRemote> remote;
  };
  for (const auto& c : std::vector<Case>{
           {"https://github.com/acme/app.git", it::ForgeRemote{"github.com", "acme", "app"}},
           {"https://user:pw@git.example.com:8443/group/sub/app", it::ForgeRemote{"git.example.com:8443", "group/sub", "app"}},
           {"git@gitlab.com:acme/app.git", it::ForgeRemote{"gitlab.com", "acme", "app"}},
           {"ssh://git@git.example.com:2222/acme/app.git", it::ForgeRemote{"git.example.com", "acme", "app"}},
           {"http://127.0.0.1:9/acme/app/", it::ForgeRemote{"127.0.0.1:9", "acme", "app"}},
           {"https://github.com/app", std::nullopt},
           {"/srv/git/app.git", std::nullopt},
           {"not a url", std::nullopt},
       }) {
    EXPECT_EQ(it::detect_forge_from_url(c.url), c.remote) << c.url;
  }
}

TEST_F(IssueTrackerResolutionTest, MisconfigurationsFailInTheOrderOfTheChecks) {
  add_account("acc-jira", "acme.atlassian.net", "jira-token");
  const std::string gh = "https://github.com/acme/app.git";
  struct Case {
    std::string name, origin, document;
    std::optional<std::string> tracker_account;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"nofile", gh, "", std::nullopt, "invalid_operation: No issue tracker configured for this project"},
      {"nosection", gh, "name: app\n", std::nullopt, "invalid_operation: No issue tracker configured for this project"},
      {"unknown", gh, "issue_tracker:\n  type: Bugzilla\n", "acc-jira",
       "invalid_operation: Unknown issue tracker type: Bugzilla"},
      {"noorigin", "", "issue_tracker:\n  type: github\n", std::nullopt, "forge: No origin remote found"},
      {"badorigin", "/srv/git/app.git", "issue_tracker:\n  type: GitLab\n", std::nullopt,
       "forge: Cannot detect the Git provider from the remote URL"},
      {"noaccount", gh, "issue_tracker:\n  type: github\n", std::nullopt,
       "forge: No account saved for github.com. Add one in Settings > Accounts."},
      {"jira-noacc", gh, "issue_tracker:\n  type: jira\n", std::nullopt,
       "invalid_operation: No issue tracker account configured. Set one in Project Properties."},
      {"jira-gone", gh, "issue_tracker:\n  type: jira\n  jira_project_key: ABC\n", "acc-deleted",
       "not_found: Issue tracker account not found"},
      // The key is checked after the account, so an existing account fails on the key.
      {"jira-nokey", gh, "issue_tracker:\n  type: jira\n", "acc-jira", "invalid_operation: Jira project key not configured"},
      {"linear-nokey", gh, "issue_tracker:\n  type: linear\n", "acc-jira",
       "invalid_operation: Linear team key not configured"},
      {"trello-nokey", gh, "issue_tracker:\n  type: trello\n", "acc-jira",
       "invalid_operation: Trello board ID not configured"},
      {"taiga-nokey", gh, "issue_tracker:\n  type: taiga\n", "acc-jira",
       "invalid_operation: Taiga project ID not configured"},
  };
  for (const auto& c : cases) {
    std::string project = add_project(c.name, c.origin, c.document);
    if (c.tracker_account) link_tracker_account(project, *c.tracker_account);
    EXPECT_EQ(failure(project), c.expected) << c.name;
  }
  EXPECT_EQ(failure("nope"), "not_found: Project not found: nope");

  // A project whose directory is no repository.
  auto dir = tmp_ / "plain";
  write_text(dir / ".vorn/project.yaml", "issue_tracker:\n  type: github\n");
  std::string plain = db::create_project(*db_, {.name = "plain", .path = dir.string()}).id;
  EXPECT_EQ(failure(plain).rfind("git: Failed to open repo: ", 0), 0u) << failure(plain);

  state::AppState no_database;
  try {
    it::resolve_provider_config(no_database, plain);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.code_name()) + ": " + e.message(), "internal: Database not initialized");
  }
}

TEST_F(IssueTrackerResolutionTest, ForgeTrackersTakeTheProjectsAccountOnlyOnTheOriginsHost) {
  add_account("acc-b", "github.com", "tok-b", "b-label");
  add_account("acc-a", "github.com", "tok-a", "a-label");
  add_account("acc-other", "git.example.com", "tok-other");
  add_account("acc-own", "GitHub.com", "tok-own", "z", std::nullopt, "  refresh  ");
  std::string project = add_project("app", "git@github.com:acme/app.git", "issue_tracker:\n  type: github\n");

  // No project account: the first of the host's by label.
  auto config = std::get<issues::GitHubIssuesConfig>(it::resolve_provider_config(app_, project));
  EXPECT_EQ(config.host, "github.com");
  EXPECT_EQ(config.owner, "acme");
  EXPECT_EQ(config.repo, "app");
  EXPECT_EQ(config.token, "tok-a");

  // The project's account of another host is left unused; a deleted one too.
  for (const char* account : {"acc-other", "acc-deleted"}) {
    db::update_project_forge_token(*db_, project, account);
    EXPECT_EQ(std::get<issues::GitHubIssuesConfig>(it::resolve_provider_config(app_, project)).token, "tok-a");
  }
  // Its own on the origin's host (letter case aside) is used.
  db::update_project_forge_token(*db_, project, "acc-own");
  EXPECT_EQ(std::get<issues::GitHubIssuesConfig>(it::resolve_provider_config(app_, project)).token, "tok-own");

  // GitLab on a GitHub origin builds a GitLab client there; an OAuth account by its refresh token.
  std::string lab = add_project("lab", "https://github.com/acme/lab.git",
                                "issue_tracker:\n  type: GITLAB\n  use_board_statuses: true\n");
  db::update_project_forge_token(*db_, lab, "acc-own");
  auto gitlab = std::get<issues::GitLabIssuesConfig>(it::resolve_provider_config(app_, lab));
  EXPECT_EQ(gitlab.host, "github.com");
  EXPECT_EQ(gitlab.repo, "lab");
  EXPECT_EQ(gitlab.token, "tok-own");
  EXPECT_TRUE(gitlab.use_board_statuses);
  EXPECT_TRUE(gitlab.oauth);
}

TEST_F(IssueTrackerResolutionTest, AccountTrackersAreBuiltFromTheirAccountAndKey) {
  add_account("acc-jira", "https://acme.atlassian.net/", "api-token", std::nullopt, "me@acme.test", "   ");
  add_account("acc-linear", "linear.app", "lin-key");
  add_account("acc-trello", "trello.com", "trello-token");
  add_account("acc-taiga", "taiga.example.com", "taiga-token");
  auto project = [&](const std::string& name, const std::string& section, const std::string& account) {
    std::string id = add_project(name, "", "issue_tracker:\n" + section);
    link_tracker_account(id, account);
    return id;
  };
  // A refresh token of spaces only: e-mail and API token.
  auto jira = std::get<issues::JiraIssuesConfig>(
      it::resolve_provider_config(app_, project("jira", "  type: jira\n  jira_project_key: ABC\n", "acc-jira")));
  EXPECT_FALSE(jira.oauth);
  EXPECT_EQ(jira.site, "https://acme.atlassian.net/");
  EXPECT_EQ(jira.email, "me@acme.test");
  EXPECT_EQ(jira.token, "api-token");
  EXPECT_EQ(jira.project_key, "ABC");

  auto linear = std::get<issues::LinearIssuesConfig>(
      it::resolve_provider_config(app_, project("linear", "  type: linear\n  linear_team_key: ENG\n", "acc-linear")));
  EXPECT_EQ(linear.api_key, "lin-key");
  EXPECT_EQ(linear.team_key, "ENG");

  // No user name: an empty API key.
  auto trello = std::get<issues::TrelloIssuesConfig>(
      it::resolve_provider_config(app_, project("trello", "  type: trello\n  trello_board_id: B1\n", "acc-trello")));
  EXPECT_EQ(trello.api_key, "");
  EXPECT_EQ(trello.token, "trello-token");
  EXPECT_EQ(trello.board_id, "B1");

  auto taiga = std::get<issues::TaigaIssuesConfig>(
      it::resolve_provider_config(app_, project("taiga", "  type: taiga\n  taiga_project_id: '42'\n", "acc-taiga")));
  EXPECT_EQ(taiga.host, "taiga.example.com");
  EXPECT_EQ(taiga.token, "taiga-token");
  EXPECT_EQ(taiga.project_id, "42");
}

TEST_F(IssueTrackerResolutionTest, JiraOAuthFindsTheCloudIdOfTheAccountsSite) {
  struct Answer {
    int status = 200;
    std::string body;
  };
  Answer answer;
  LoopbackHttpServer atlassian([&](const HttpExchange& ex) {
    if (ex.target != "/oauth/token/accessible-resources") return HttpReply{404, {}, ""};
    return HttpReply{answer.status, {{"Content-Type", "application/json"}}, answer.body};
  });
  issues::TrackerEndpoints endpoints;
  endpoints.atlassian_api = atlassian.url();
  issues::ScopedTrackerEndpoints scoped(endpoints);

  add_account("acc-oauth", "https://https://Acme.Atlassian.net//", "access-tok-9", std::nullopt, std::nullopt,
              "refresh-1");
  std::string project = add_project("jira", "", "issue_tracker:\n  type: jira\n  jira_project_key: ABC\n");
  link_tracker_account(project, "acc-oauth");

  // The first matching entry with a string id; non-objects, other sites and a match without an
  // id are passed over.
  answer.body = R"([7, {"url": "https://other.atlassian.net", "id": "c-other"},
                    {"url": "https://acme.atlassian.net", "id": 5},
                    {"url": "http://ACME.atlassian.net/", "id": "c-acme"},
                    {"url": "https://acme.atlassian.net", "id": "c-late"}])";
  auto jira = std::get<issues::JiraIssuesConfig>(it::resolve_provider_config(app_, project));
  EXPECT_TRUE(jira.oauth);
  EXPECT_EQ(jira.cloud_id, "c-acme");
  EXPECT_EQ(jira.token, "access-tok-9");
  EXPECT_EQ(jira.project_key, "ABC");
  auto asked = atlassian.exchanges();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer access-tok-9");
  EXPECT_EQ(asked[0].header("Accept"), "application/json");

  LogCapture logs;
  struct Failure {
    Answer answer;
    std::string expected;
  };
  for (const auto& f : std::vector<Failure>{
           {{401, "bad token access-tok-9"},
            "Atlassian accessible-resources returned 401 Unauthorized -- token may be expired: bad token ***"},
           {{200, "{\"url\": 1}"}, "Failed to parse accessible-resources: "},
           {{200, "[]"}, "No Atlassian site found matching 'Acme.Atlassian.net'. Available: "},
           {{200, R"([{"url": "https://b.atlassian.net/"}, {"id": "x"}, {"url": "https://c.atlassian.net", "id": "c"}])"},
            "No Atlassian site found matching 'Acme.Atlassian.net'. Available: https://b.atlassian.net/, "
            "https://c.atlassian.net"},
       }) {
    answer = f.answer;
    std::string text = failure(project);
    EXPECT_EQ(text.rfind("forge: " + f.expected, 0), 0u) << text;
    if (f.answer.body != "{\"url\": 1}") {
      EXPECT_EQ(text, "forge: " + f.expected);
    }
  }
  // Atlassian cannot be reached.
  endpoints.atlassian_api = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  issues::ScopedTrackerEndpoints unreachable(endpoints);
  std::string text = failure(project);
  EXPECT_EQ(text.rfind("forge: Failed to fetch Atlassian accessible resources: ", 0), 0u) << text;
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("access-tok-9"), std::string::npos) << line;
}

TEST_F(IssueTrackerResolutionTest, TheClientForwardsToTheTrackerItWasBuiltFor) {
  add_account("acc-linear", "linear.app", "lin-key");
  std::string project = add_project("linear", "", "issue_tracker:\n  type: Linear\n  linear_team_key: ENG\n");
  link_tracker_account(project, "acc-linear");

  // The tracker's own client, made from the account's key and the team key.
  auto resolved = it::resolve_issue_tracker(app_, project);
  EXPECT_EQ(resolved.type, IssueTrackerType::Linear);
  auto* linear = dynamic_cast<issues::LinearIssues*>(&resolved.client->provider());
  ASSERT_NE(linear, nullptr);
  EXPECT_EQ(linear->team_key(), "ENG");

  struct Fake : FakeIssueTracker {
    std::vector<std::string> asked;
    issues::IssueComment add_comment(const std::string& id, const std::string& body) override {
      asked.push_back(id + ":" + body);
      return {"c1", "me", body, "now"};
    }
  };
  auto fake = std::make_shared<Fake>();
  std::vector<issues::ProviderConfig> built;
  issues::ScopedProviderBuilder builder([&](const issues::ProviderConfig& config) {
    built.push_back(config);
    return fake;
  });
  resolved = it::resolve_issue_tracker(app_, project);
  EXPECT_EQ(resolved.client->type(), IssueTrackerType::Linear);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(std::get<issues::LinearIssuesConfig>(built[0]).team_key, "ENG");
  EXPECT_EQ(resolved.client->add_comment("ENG-1", "hi").body, "hi");
  EXPECT_EQ(fake->asked, std::vector<std::string>{"ENG-1:hi"});
  EXPECT_EQ(&resolved.client->provider(), fake.get());
}

}  // namespace
}  // namespace vornelith::testing

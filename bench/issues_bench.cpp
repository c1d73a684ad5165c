// Issue listing through the issue services beside the bare work in the same run:
// - a 100-issue page from the GitHub, Jira and Linear fakes through `list_issues` (tracker
//   resolution from the database, project file and repository, the provider queue, the client,
//   the page and, for Jira and Linear, its status lookup) beside bare GETs (POSTs for Linear) and
//   parses of the same bodies, one after the other, the page into the same rows (target 1.5x);
// - with every answer delayed by 50 ms, a Jira page and its status lookup beside one such
//   request (target 1.2x).
// Each pair is timed in alternating rounds and compared by medians:
//
//   build/bin/vornelith_issues_bench [--rounds=N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "issue_tracker/issues.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/github.hpp"
#include "issues/jira.hpp"
#include "issues/linear.hpp"
#include "issues/listing.hpp"
#include "fixture.hpp"
#include "slow_http_fake.hpp"
#include "state/app_state.hpp"

namespace {

using namespace vornelith;
using codec::Json;
namespace stdfs = std::filesystem;

const std::string kGitHubPage = "/repos/acme/app/issues?state=open&per_page=100&sort=updated&direction=desc&page=1";
const std::string kJiraStatuses = "/rest/api/3/project/PROJ/statuses";
std::string jira_search_target() {
  return "/rest/api/3/search/jql?jql=" +
         http::percent_encode(issues::jira_list_jql("PROJ", "open", false, issues::IssueSort::UpdatedDesc)) +
         "&maxResults=100&fields=summary,status,labels,assignee,creator,description,created,updated";
}

std::string body_text(int i) {
  return "Steps to **reproduce** the crash number " + std::to_string(i) +
         ": open the [settings](https://example.org/s) page, then press save twice.";
}

std::string github_page() {
  Json page = Json::array();
  for (int i = 1; i <= 100; ++i)
    page.push_back(Json{{"number", i},
                        {"html_url", "https://github.com/acme/app/issues/" + std::to_string(i)},
                        {"title", "Issue " + std::to_string(i) + " with a title of some length"},
                        {"state", "open"},
                        {"labels", Json::array({Json{{"name", "bug"}, {"color", "d73a4a"}}})},
                        {"assignees", Json::array({Json{{"login", "ada"}}})},
                        {"user", Json{{"login", "bob"}}},
                        {"created_at", "2026-12-01T10:00:00Z"},
                        {"updated_at", "2026-12-02T10:00:00Z"},
                        {"body", body_text(i)},
                        {"comments", 3}});
  return page.dump();
}

std::string jira_page() {
  Json issues = Json::array();
  for (int i = 1; i <= 100; ++i)
    issues.push_back(Json{{"key", "PROJ-" + std::to_string(i)},
                          {"fields", Json{{"summary", "Issue " + std::to_string(i)},
                                          {"status", Json{{"name", "To Do"}, {"statusCategory", Json{{"key", "new"}}}}},
                                          {"labels", Json::array({"bug"})},
                                          {"assignee", Json{{"displayName", "Ada"}}},
                                          {"created", "2026-12-01T10:00:00.000+0000"},
                                          {"updated", "2026-12-02T10:00:00.000+0000"}}}});
  return Json{{"issues", issues}, {"nextPageToken", "next-1"}}.dump();
}

std::string jira_statuses() {
  return R"([{"statuses":[{"name":"To Do"},{"name":"In Progress"},{"name":"Done"}]}])";
}

// The Linear page; the team's workflow states are answered apart (by the query's text).
std::string linear_page() {
  Json nodes = Json::array();
  for (int i = 1; i <= 100; ++i)
    nodes.push_back(Json{{"identifier", "ENG-" + std::to_string(i)},
                         {"url", "https://linear.example/ENG-" + std::to_string(i)},
                         {"title", "Issue " + std::to_string(i)},
                         {"description", body_text(i)},
                         {"state", Json{{"name", "Todo"}, {"type", "unstarted"}}},
                         {"labels", Json{{"nodes", Json::array()}}},
                         {"assignee", Json{{"name", "Ada"}}},
                         {"creator", Json{{"name", "Bob"}}},
                         {"createdAt", "2026-12-01T10:00:00.000Z"},
                         {"updatedAt", "2026-12-02T10:00:00.000Z"}});
  Json data{{"issues", Json{{"nodes", nodes}, {"pageInfo", Json{{"hasNextPage", true}, {"endCursor", "c2"}}}}}};
  return Json{{"data", data}}.dump();
}

std::string linear_states() {
  Json states{{"nodes", Json::array({Json{{"name", "Todo"}}, Json{{"name", "Done"}}})}};
  return Json{{"data", Json{{"team", Json{{"states", states}}}}}}.dump();
}

struct World {
  stdfs::path dir;
  std::unique_ptr<bench::SlowHttpFake> fast;
  std::unique_ptr<bench::SlowHttpFake> slow;
  state::AppState app;
  std::string github, jira, linear;
};
std::unique_ptr<World> g;

std::string add_project(const std::string& name, const std::string& document, const std::string& origin) {
  stdfs::path repo = g->dir / name;
  stdfs::create_directories(repo / ".vorn");
  std::string cmd = "git init -q '" + repo.string() + "' && git -C '" + repo.string() + "' remote add origin " + origin;
  if (std::system(cmd.c_str()) != 0) std::abort();
  FILE* f = std::fopen((repo / ".vorn/project.yaml").c_str(), "w");
  std::fputs(document.c_str(), f);
  std::fclose(f);
  return db::create_project(g->app.database(), {.name = name, .path = repo.string()}).id;
}

void setup() {
  g = std::make_unique<World>();
  char tmpl[] = "/tmp/vornelith-issues-bench-XXXXXX";
  g->dir = ::mkdtemp(tmpl);
  secrets::set_default_vault(std::make_shared<secrets::Vault>(g->dir / "secret.key"));
  auto database = db::Database::open(g->dir / "vornelith.db");
  database.migrate();
  g->app.set_database(database);

  std::map<std::string, std::string> routes{{kGitHubPage, github_page()},
                                            {jira_search_target(), jira_page()},
                                            {kJiraStatuses, jira_statuses()},
                                            {"/graphql", linear_page()}};
  std::vector<std::pair<std::string, std::string>> by_query{{"states { nodes", linear_states()}};
  g->fast = std::make_unique<bench::SlowHttpFake>(routes, std::chrono::milliseconds(0), by_query);
  g->slow = std::make_unique<bench::SlowHttpFake>(routes, std::chrono::milliseconds(50), by_query);

  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = "http://" + g->fast->host();
  endpoints.linear_graphql = "http://" + g->fast->host() + "/graphql";
  issues::set_tracker_endpoints(endpoints);

  auto account = [&](const std::string& id, const std::string& host) {
    db::create_forge_token(database, {id, host, "github", "token-" + id, std::nullopt, std::string("me@acme.test"),
                                      std::nullopt, std::nullopt});
  };
  account("gh", "github.com");
  account("jira", g->fast->host());
  account("linear", "linear.app");
  g->github = add_project("gh", "issue_tracker:\n  type: github\n", "https://github.com/acme/app.git");
  g->jira = add_project("jira", "issue_tracker:\n  type: jira\n  jira_project_key: PROJ\n", "https://example.org/a/b");
  g->linear = add_project("linear", "issue_tracker:\n  type: linear\n  linear_team_key: ENG\n", "https://example.org/a/b");
  db::update_project_issue_tracker_token(database, g->jira, std::string("jira"));
  db::update_project_issue_tracker_token(database, g->linear, std::string("linear"));

  // Once through every path first: what a running program has already done (libgit2's start-up,
  // the first connections) is not the listing's cost.
  for (const auto& project : {g->github, g->jira, g->linear})
    issue_tracker::issues::list_issues(g->app, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

void list_through_services(const std::string& project) {
  auto page = issue_tracker::issues::list_issues(g->app, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (page.issues.size() != 100) {
    std::fprintf(stderr, "list_issues gave %zu rows, not 100\n", page.issues.size());
    std::exit(1);
  }
}

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

void github_bare() {
  auto response = http::api_client()->send(get("http://" + g->fast->host() + kGitHubPage));
  auto records = codec::from_json_text<std::vector<issues::GhIssue>>(response.body);
  std::vector<issues::IssueInfo> rows;
  for (auto& r : records) rows.push_back(std::move(r).into_info());
  benchmark::DoNotOptimize(rows);
}

void jira_bare() {
  auto response = http::api_client()->send(get("http://" + g->fast->host() + jira_search_target()));
  auto result = codec::from_json_text<issues::JiraSearchResult>(response.body);
  std::vector<issues::IssueInfo> rows;
  for (auto& r : result.issues) rows.push_back(std::move(r).into_info("https://" + g->fast->host()));
  benchmark::DoNotOptimize(rows);
  // The status lookup's body too, after it.
  auto statuses = http::api_client()->send(get("http://" + g->fast->host() + kJiraStatuses));
  benchmark::DoNotOptimize(codec::from_json_text<Json>(statuses.body));
}

void linear_bare() {
  http::Request request = get("http://" + g->fast->host() + "/graphql");
  request.method = "POST";
  request.body = R"({"query":"q","variables":{"teamKey":"ENG"}})";
  auto response = http::api_client()->send(request);
  auto data = codec::from_json_text<Json>(response.body);
  auto page = codec::decode<issues::LinearIssuesData>(data["data"]);
  std::vector<issues::IssueInfo> rows;
  for (auto& r : page.issues.nodes) rows.push_back(std::move(r).into_info());
  benchmark::DoNotOptimize(rows);
  // The workflow states' body too, after it.
  request.body = R"({"query":"q { team { states { nodes { name } } } }","variables":{"teamKey":"ENG"}})";
  benchmark::DoNotOptimize(codec::from_json_text<Json>(http::api_client()->send(request).body));
}

void jira_page_delayed() {
  static auto client = issues::JiraIssues::basic(g->slow->host(), "me@acme.test", "token", "PROJ");
  benchmark::DoNotOptimize(client.list_issues("open", false, issues::IssueSort::UpdatedDesc, std::nullopt));
}

void one_delayed_request() {
  benchmark::DoNotOptimize(http::api_client()->send(get("http://" + g->slow->host() + kJiraStatuses)));
}

using bench::compare;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 400);
  if (rounds == 0) return 2;
  setup();
  std::printf("medians of %d rounds\n", rounds);
  compare("GitHub list_issues", [] { list_through_services(g->github); }, "GET and parse", github_bare, rounds,
          "1.5x");
  compare("Jira list_issues", [] { list_through_services(g->jira); }, "two GETs, parses", jira_bare, rounds, "1.5x");
  compare("Linear list_issues", [] { list_through_services(g->linear); }, "two POSTs, parses", linear_bare, rounds,
          "1.5x");
  compare("Jira page + statuses, 50 ms", jira_page_delayed, "one request", one_delayed_request, std::min(rounds, 40),
          "1.2x");
  g->fast.reset();
  g->slow.reset();
  std::error_code ec;
  stdfs::remove_all(g->dir, ec);
  g.reset();
  vornelith::secrets::set_default_vault(nullptr);
  vornelith::http::set_api_client(nullptr);
  return 0;
}

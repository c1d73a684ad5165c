// The forge clients beside the bare work in the same run:
// - `list_pull_requests` of 100 GitHub pull requests through ForgeClient (URL, headers, send,
//   check, decode, mapping) beside a bare GET and parse of the same body into the same rows
//   (target 1.5x);
// - with every answer delayed by 50 ms, a GitLab merge request's detail (the merge request, its
//   changes and its approvals, joined) beside one such request (target 1.3x).
// Each pair is timed in alternating rounds and compared by medians:
//
//   build/bin/vornelith_forge_bench [--rounds=N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/codec.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "paired_rounds.hpp"
#include "slow_http_fake.hpp"

namespace {

using namespace vornelith;
using codec::Json;

const std::string kPulls = "/repos/acme/app/pulls?state=open&per_page=100&sort=updated&direction=desc";
const std::string kMr = "/api/v4/projects/acme%2Fapp/merge_requests/1";

std::string github_pulls() {
  Json page = Json::array();
  for (int i = 1; i <= 100; ++i)
    page.push_back(Json{{"number", i},
                        {"html_url", "https://github.com/acme/app/pull/" + std::to_string(i)},
                        {"title", "Pull request " + std::to_string(i) + " with a title of some length"},
                        {"state", "open"},
                        {"draft", i % 7 == 0},
                        {"user", Json{{"login", "bob"}, {"avatar_url", "https://avatars.example/bob"}}},
                        {"body", "Fixes the crash of issue " + std::to_string(i) + " and adds a test for it."},
                        {"head", Json{{"ref", "feature/" + std::to_string(i)}, {"sha", "0123456789abcdef"}}},
                        {"base", Json{{"ref", "main"}, {"sha", "fedcba9876543210"}}},
                        {"created_at", "2026-12-01T10:00:00Z"},
                        {"updated_at", "2026-12-02T10:00:00Z"}});
  return page.dump();
}

std::string gitlab_mr() {
  return Json{{"iid", 1},
              {"web_url", "https://gitlab.com/acme/app/-/merge_requests/1"},
              {"title", "Add login"},
              {"description", "The login page."},
              {"state", "opened"},
              {"source_branch", "feature/login"},
              {"target_branch", "main"},
              {"sha", "0123456789abcdef"},
              {"author", Json{{"username", "ada"}}},
              {"labels", Json::array({"feature"})},
              {"reviewers", Json::array({Json{{"username", "bob"}}, Json{{"username", "cy"}}})},
              {"has_conflicts", false}}
      .dump();
}

struct World {
  std::unique_ptr<bench::SlowHttpFake> fast;
  std::unique_ptr<bench::SlowHttpFake> slow;
  std::unique_ptr<forge::ForgeClient> github;
  std::unique_ptr<forge::ForgeClient> gitlab;
};
std::unique_ptr<World> g;

void setup() {
  g = std::make_unique<World>();
  const std::string changes =
      R"({"changes":[{"old_path":"a","new_path":"a","new_file":false,"renamed_file":false,"deleted_file":false,)"
      R"("diff":"@@ -1 +1,2 @@\n-x\n+y\n+z\n"}]})";
  std::map<std::string, std::string> routes{{kPulls, github_pulls()},
                                            {kMr + "?include_diverged_commits_count=true", gitlab_mr()},
                                            {kMr + "/changes", changes},
                                            {kMr + "/approvals", R"({"approved_by":[{"user":{"username":"bob"}}]})"}};
  g->fast = std::make_unique<bench::SlowHttpFake>(routes, std::chrono::milliseconds(0));
  g->slow = std::make_unique<bench::SlowHttpFake>(routes, std::chrono::milliseconds(50));

  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = "http://" + g->fast->host();
  issues::set_tracker_endpoints(endpoints);
  g->github = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitHub, "github.com", "acme", "app"}, "token", std::nullopt, false));
  g->gitlab = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitLab, g->slow->host(), "acme", "app"}, "token", std::nullopt, false));
}

// The client's road, checked to have read the whole page and the joined answers.
void list_through_client() {
  auto rows = g->github->list_pull_requests(forge::PullRequestState::Open);
  if (rows.size() != 100 || rows[6].draft != true) {
    std::fprintf(stderr, "list_pull_requests gave %zu rows\n", rows.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(rows);
}

void list_bare() {
  http::Request request;
  request.url = "http://" + g->fast->host() + kPulls;
  auto response = http::api_client()->send(request);
  auto records = codec::from_json_text<std::vector<forge::GitHubPR>>(response.body);
  std::vector<forge::PullRequestInfo> rows;
  for (auto& r : records) rows.push_back(std::move(r).into_info());
  benchmark::DoNotOptimize(rows);
}

void gitlab_detail_delayed() {
  auto detail = g->gitlab->get_pull_request_detail(1);
  if (detail.additions != 2 || detail.reviewers.size() != 2 || detail.reviewers[0].state != "approved") {
    std::fprintf(stderr, "the detail missed a joined answer\n");
    std::exit(1);
  }
  benchmark::DoNotOptimize(detail);
}

void one_delayed_request() {
  http::Request request;
  request.url = "http://" + g->slow->host() + kMr + "/approvals";
  benchmark::DoNotOptimize(http::api_client()->send(request));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) > 0) rounds = std::atoi(arg.c_str() + 9);
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N]   (N rounds of each pair, %d by default)\n", argv[0], rounds);
      return 2;
    }
  }
  setup();
  // Once through both first: the first connections are not the clients' cost.
  list_through_client();
  gitlab_detail_delayed();
  std::printf("medians of %d rounds\n", rounds);
  bench::compare("GitHub list_pull_requests", list_through_client, "GET and parse", list_bare, rounds, "1.5x");
  bench::compare("GitLab detail, 50 ms", gitlab_detail_delayed, "one request", one_delayed_request,
                 std::min(rounds, 40), "1.3x");
  g.reset();
  http::set_api_client(nullptr);
  return 0;
}

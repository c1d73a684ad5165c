// The forge clients beside the bare work in the same run:
// - `list_pull_requests` of 100 GitHub pull requests through ForgeClient (URL, headers, send,
//   check, decode, mapping) beside a bare GET and parse of the same body into the same rows
//   (target 1.5x);
// - with every answer delayed by 50 ms, a GitLab merge request's detail (the merge request, its
//   changes and its approvals, joined) beside one such request (target 1.3x);
// - with every answer delayed by 50 ms, GitHub's review threads (the review comments and the
//   GraphQL thread states, joined) beside one such request (target 1.3x);
// - Bitbucket's review threads over 10 pages of 100 comments beside the same 10 GETs and parses
//   done bare (target 1.2x).
// Each pair is timed in alternating rounds and compared by medians:
//
//   build/bin/vornelith_forge_bench [--rounds=N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "common/codec.hpp"
#include "forge/bitbucket.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "fixture.hpp"
#include "slow_http_fake.hpp"

namespace {

using namespace vornelith;
using codec::Json;

const std::string kPulls = "/repos/acme/app/pulls?state=open&per_page=100&sort=updated&direction=desc";
const std::string kMr = "/api/v4/projects/acme%2Fapp/merge_requests/1";
const std::string kReviewComments = "/api/v3/repos/acme/app/pulls/1/comments?per_page=100";
const std::string kBbComments = "/2.0/repositories/acme/app/pullrequests/1/comments?pagelen=100";

// 100 review comments: 50 roots, each with one reply; the GraphQL answer resolves every other.
std::pair<std::string, std::string> github_threads() {
  Json comments = Json::array(), nodes = Json::array();
  for (int i = 1; i <= 100; ++i) {
    Json c = {{"id", i},
              {"node_id", "PRRC_" + std::to_string(i)},
              {"user", Json{{"login", "bob"}, {"avatar_url", "https://avatars.example/bob"}}},
              {"body", "Please rename this variable; it hides the outer one (" + std::to_string(i) + ")."},
              {"created_at", "2026-12-01T10:00:" + std::to_string(10 + i % 50) + "Z"},
              {"updated_at", "2026-12-01T10:00:00Z"},
              {"path", "src/file_" + std::to_string(i / 2) + ".cpp"},
              {"line", i},
              {"original_line", i},
              {"side", "RIGHT"},
              {"diff_hunk", "@@ -1,4 +1,5 @@\n a\n-b\n+c\n+d\n e"}};
    if (i % 2 == 0) c["in_reply_to_id"] = i - 1;
    else nodes.push_back({{"id", "PRRT_" + std::to_string(i)}, {"isResolved", i % 4 == 1},
                          {"comments", {{"nodes", {{{"id", "PRRC_" + std::to_string(i)}}}}}}});
    comments.push_back(std::move(c));
  }
  Json states = {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", nodes}}}}}}}}}};
  return {comments.dump(), states.dump()};
}

// Page `page` of 10 with 100 comments; every other one replies to the one before it.
std::string bitbucket_comment_page(int page, const std::string& host) {
  Json values = Json::array();
  for (int i = 0; i < 100; ++i) {
    const int id = page * 1000 + i;
    Json c = {{"id", id},
              {"user", Json{{"display_name", "Bob"}, {"nickname", "bob"}}},
              {"content", Json{{"raw", "Comment " + std::to_string(id)}, {"html", "<p>Comment</p>"}}},
              {"created_on", "2026-12-01T10:00:00Z"},
              {"updated_on", "2026-12-01T10:00:00Z"}};
    if (i % 2 == 1) c["parent"] = {{"id", id - 1}};
    else c["inline"] = {{"path", "src/a.cpp"}, {"to", i}};
    values.push_back(std::move(c));
  }
  Json j = {{"values", values}};
  if (page < 10) j["next"] = "http://" + host + kBbComments + "&page=" + std::to_string(page + 1);
  return j.dump();
}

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
  std::unique_ptr<bench::SlowHttpFake> slow_github;
  std::unique_ptr<forge::ForgeClient> github_enterprise;
  std::unique_ptr<bench::SlowHttpFake> bitbucket_pages;
  std::unique_ptr<forge::ForgeClient> bitbucket;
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
  auto [comments, states] = github_threads();
  g->slow_github = std::make_unique<bench::SlowHttpFake>(
      std::map<std::string, std::string>{{kReviewComments, comments}, {"/api/graphql", states}},
      std::chrono::milliseconds(50));
  // The page links name the fake's own address, so it is made before its pages.
  g->bitbucket_pages = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{},
                                                             std::chrono::milliseconds(0));
  {
    std::map<std::string, std::string> pages;
    const std::string host = g->bitbucket_pages->host();
    pages[kBbComments] = bitbucket_comment_page(1, host);
    for (int p = 2; p <= 10; ++p) pages[kBbComments + "&page=" + std::to_string(p)] = bitbucket_comment_page(p, host);
    g->bitbucket_pages->set_routes(std::move(pages));
  }

  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = "http://" + g->fast->host();
  endpoints.bitbucket_api = "http://" + g->bitbucket_pages->host();
  issues::set_tracker_endpoints(endpoints);
  g->github = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitHub, "github.com", "acme", "app"}, "token", std::nullopt, false));
  g->gitlab = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitLab, g->slow->host(), "acme", "app"}, "token", std::nullopt, false));
  g->github_enterprise = std::make_unique<forge::ForgeClient>(forge::ForgeClient::make(
      {forge::ForgeType::GitHub, g->slow_github->host(), "acme", "app"}, "token", std::nullopt, false));
  g->bitbucket = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::Bitbucket, "bitbucket.org", "acme", "app"}, "token", "bob", false));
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

// The client's road, checked to have joined the thread states to the comments.
void github_threads_delayed() {
  auto threads = g->github_enterprise->list_review_threads(1);
  if (threads.size() != 50 || !threads[0].resolved || threads[1].resolved || threads[0].comments.size() != 2) {
    std::fprintf(stderr, "list_review_threads missed a joined answer (%zu threads)\n", threads.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(threads);
}

void one_delayed_github_request() {
  http::Request request;
  request.url = "http://" + g->slow_github->host() + kReviewComments;
  benchmark::DoNotOptimize(http::api_client()->send(request));
}

// Every page walked and every reply under its root.
void bitbucket_threads() {
  auto threads = g->bitbucket->list_review_threads(1);
  if (threads.size() != 500 || threads[0].comments.size() != 2) {
    std::fprintf(stderr, "list_review_threads gave %zu threads\n", threads.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(threads);
}

void bitbucket_pages_bare() {
  std::optional<std::string> next = "http://" + g->bitbucket_pages->host() + kBbComments;
  size_t count = 0;
  while (next) {
    http::Request request;
    request.url = *next;
    auto page = codec::from_json_text<forge::BitbucketPage<forge::BitbucketComment>>(http::api_client()->send(request).body);
    count += page.values.size();
    next = std::move(page.next);
  }
  benchmark::DoNotOptimize(count);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 400);
  if (rounds == 0) return 2;
  setup();
  // Once through both first: the first connections are not the clients' cost.
  list_through_client();
  gitlab_detail_delayed();
  github_threads_delayed();
  bitbucket_threads();
  std::printf("medians of %d rounds\n", rounds);
  bench::compare("GitHub list_pull_requests", list_through_client, "GET and parse", list_bare, rounds, "1.5x");
  bench::compare("GitLab detail, 50 ms", gitlab_detail_delayed, "one request", one_delayed_request,
                 std::min(rounds, 40), "1.3x");
  bench::compare("GitHub threads, 50 ms", github_threads_delayed, "one request", one_delayed_github_request,
                 std::min(rounds, 40), "1.3x");
  bench::compare("Bitbucket threads, 10 pages", bitbucket_threads, "10 GETs and parses", bitbucket_pages_bare,
                 std::min(rounds, 100), "1.2x");
  g.reset();
  http::set_api_client(nullptr);
  return 0;
}

// The pull-request services beside the bare forge work in the same run:
// - with every answer delayed by 50 ms, `load_pr_review_data` of a GitHub pull request (detail,
//   files and user name together, then threads and checks together) beside two such requests
//   made one after the other, the time of its two waves (target 1.3x);
// - `list_project_pull_requests_for_state` of 100 GitHub pull requests for a project of 500
//   sessions (the provider queue, the project's forge client resolved from its row, origin and
//   account, the listing, the association over every session) beside the bare listing through
//   ForgeClient (target 1.5x).
// Each pair is timed in alternating rounds and compared by medians:
//
//   build/bin/vornelith_pull_requests_bench [--rounds=N]

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "common/subprocess.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/tool_manager_env.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "fixture.hpp"
#include "process/process_manager.hpp"
#include "session/pull_requests.hpp"
#include "session/session_manager.hpp"
#include "slow_http_fake.hpp"
#include "state/app_state.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornelith;
using codec::Json;

constexpr int kSessions = 500;
const bench::Git g_git{.past_store_guard = true};
using bench::must;
const std::string kRepo = "/api/v3/repos/acme/app";
const std::string kPulls = "/repos/acme/app/pulls?state=open&per_page=100&sort=updated&direction=desc";

std::string github_pulls() {
  Json page = Json::array();
  for (int i = 1; i <= 100; ++i)
    page.push_back(Json{{"number", i},
                        {"html_url", "https://github.com/acme/app/pull/" + std::to_string(i)},
                        {"title", "Pull request " + std::to_string(i)},
                        {"state", "open"},
                        {"draft", false},
                        {"head", Json{{"ref", "feature/pr-" + std::to_string(i)}, {"sha", "0123456789abcdef"}}},
                        {"base", Json{{"ref", "main"}}}});
  return page.dump();
}

std::map<std::string, std::string> review_routes() {
  Json detail = {{"number", 1}, {"html_url", "u"}, {"title", "T"}, {"state", "open"}, {"draft", false},
                 {"head", {{"ref", "f"}, {"sha", "abc"}}}, {"base", {{"ref", "main"}}}, {"user", {{"login", "alice"}}}};
  Json files = Json::array();
  for (int i = 0; i < 20; ++i)
    files.push_back({{"filename", "src/f" + std::to_string(i) + ".cpp"}, {"status", "modified"}, {"additions", 3},
                     {"deletions", 1}, {"patch", "@@ -1 +1 @@\n-a\n+b"}});
  Json comments = Json::array(), nodes = Json::array();
  for (int i = 1; i <= 40; ++i) {
    Json c = {{"id", i}, {"node_id", "C" + std::to_string(i)}, {"user", {{"login", i % 2 ? "bob" : "alice"}}},
              {"body", i % 2 ? "Please change this" : "Done (t:ready)"}, {"created_at", "t"}, {"path", "a.cpp"},
              {"line", i}};
    if (i % 2 == 0) c["in_reply_to_id"] = i - 1;
    else nodes.push_back({{"id", "T" + std::to_string(i)}, {"isResolved", false},
                          {"comments", {{"nodes", {{{"id", "C" + std::to_string(i)}}}}}}});
    comments.push_back(std::move(c));
  }
  Json states = {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", nodes}}}}}}}}}};
  Json checks = {{"check_runs", Json::array({{{"id", 1}, {"name", "ci"}, {"status", "completed"}, {"conclusion", "success"}}})}};
  return {{kRepo + "/pulls/1", detail.dump()},
          {kRepo + "/pulls/1/reviews", "[]"},
          {kRepo + "/pulls/1/files?per_page=100", files.dump()},
          {"/api/v3/user", R"({"login":"ana"})"},
          {kRepo + "/pulls/1/comments?per_page=100", comments.dump()},
          {"/api/graphql", states.dump()},
          {kRepo + "/commits/abc/check-runs?per_page=100", checks.dump()}};
}

struct World {
  std::unique_ptr<bench::SlowHttpFake> slow;
  std::unique_ptr<bench::SlowHttpFake> fast;
  std::unique_ptr<forge::ForgeClient> review_client;
  std::unique_ptr<forge::ForgeClient> listing_client;
  state::AppState app;
  std::string project_id;
};
std::unique_ptr<World> g;

void setup() {
  g = std::make_unique<World>();
  const stdfs::path root = bench::make_temp_dir("vornelith-pull-requests-bench");
  setenv("HOME", root.c_str(), 1);
  setenv("VORNELITH_HOME", (root / "home").c_str(), 1);

  g->slow = std::make_unique<bench::SlowHttpFake>(review_routes(), std::chrono::milliseconds(50));
  g->fast = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{{kPulls, github_pulls()}},
                                                  std::chrono::milliseconds(0));
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = "http://" + g->fast->host();
  issues::set_tracker_endpoints(endpoints);
  g->review_client = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitHub, g->slow->host(), "acme", "app"}, "token", std::nullopt, false));
  g->listing_client = std::make_unique<forge::ForgeClient>(
      forge::ForgeClient::make({forge::ForgeType::GitHub, "github.com", "acme", "app"}, "token", std::nullopt, false));

  // A project on github.com with its account, and 500 live sessions, none on a listed branch.
  const auto project_dir = root / "app";
  stdfs::create_directories(project_dir);
  must(g_git.at(project_dir, {"init", "-q", "-b", "main"}).success(), "init");
  must(g_git.at(project_dir, {"remote", "add", "origin", "https://github.com/acme/app.git"}).success(), "remote");
  secrets::set_default_vault(std::make_shared<secrets::Vault>(root / "secret.key"));
  auto db = db::Database::open(root / "vornelith.db");
  db.migrate();
  g->app.set_database(db);
  g->project_id = db::create_project(db, {.name = "app", .path = project_dir.string()}).id;
  db::create_forge_token(db, {.id = "acct", .hostname = "github.com", .forge_type = "github", .token = "token",
                              .label = {}, .username = {}, .refresh_token = {}, .password = {}});
  db.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
             "VALUES ('cfg', 'cfg', 'claude-code', '/bin/true', 'c', 'u')");
  auto manager = std::make_shared<session::SessionManager>(g->app.agent_pool, g->app.database_slot,
                                                           g->app.version_manager_resolver,
                                                           std::make_shared<process::ProcessManager>(), root / "data");
  for (int i = 0; i < kSessions; ++i) {
    session::SessionInfo s;
    s.id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x10000000 + i);
    s.agent_config_id = "cfg";
    s.agent_type = "claude-code";
    s.project_id = g->project_id;
    s.branch_name = "feature/session-" + std::to_string(i);
    s.base_branch = "main";
    s.created_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
    manager->persist_session(s);
    manager->insert_session(s);
  }
  g->app.set_session_service(manager);
}

// The services' road, checked to have joined every wave's answers.
void review_data() {
  auto data = session::pull_requests::load_pr_review_data(*g->review_client, 1);
  if (data.files.size() != 20 || data.threads.size() != 20 || data.checks.size() != 1 || !data.forge_username ||
      data.threads[0].derived_status != forge::ThreadStatus::ReadyForReview) {
    std::fprintf(stderr, "load_pr_review_data missed an answer\n");
    std::exit(1);
  }
  benchmark::DoNotOptimize(data);
}

void two_delayed_requests() {
  for (const char* target : {"/api/v3/user", "/api/v3/user"}) {
    http::Request request;
    request.url = "http://" + g->slow->host() + target;
    benchmark::DoNotOptimize(http::api_client()->send(request));
  }
}

// The listing command's body, checked to have listed the page.
void project_listing() {
  auto rows = session::pull_requests::list_project_pull_requests_for_state(g->app, g->project_id, std::nullopt);
  if (rows.size() != 100) {
    std::fprintf(stderr, "list_project_pull_requests gave %zu rows\n", rows.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(rows);
}

void bare_listing() {
  auto rows = g->listing_client->list_pull_requests(forge::PullRequestState::Open);
  benchmark::DoNotOptimize(rows);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 60);
  if (rounds == 0) return 2;
  setup();
  review_data();
  project_listing();
  std::printf("medians of %d rounds\n", rounds);
  const double waves = bench::compare("load_pr_review_data", review_data, "two round trips", two_delayed_requests,
                                      rounds, "1.3x");
  const double listing = bench::compare("list_project_pull_requests", project_listing, "bare listing", bare_listing,
                                        rounds * 5, "1.5x");
  return waves <= 1.3 && listing <= 1.5 ? 0 : 1;
}

// The account commands beside the bare work in the same run:
// - `list_forge_tokens` over 500 stored accounts through the command table (read, reveal, mask,
//   encode) beside a bare read of the rows with their credentials revealed (target 1.3x);
// - `list_forge_repos` of a 50-repository GitHub page from a fake, through the command table
//   (account resolution, URL, send, check, decode, mapping, encode) beside a bare GET and parse
//   of the same body (target 1.5x).
// Each pair is timed in alternating rounds and compared by medians:
//
//   build/bin/vornelith_forge_accounts_bench [--rounds=N]

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "forge/github.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "fixture.hpp"
#include "slow_http_fake.hpp"
#include "state/app_state.hpp"

namespace {

using namespace vornelith;
using codec::Json;

const std::string kRepos = "/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member";

std::string repo_page() {
  Json repos = Json::array();
  for (int i = 0; i < 50; ++i)
    repos.push_back({{"full_name", "acme/repo-" + std::to_string(i)},
                     {"name", "repo-" + std::to_string(i)},
                     {"clone_url", "https://github.com/acme/repo-" + std::to_string(i) + ".git"},
                     {"description", "A repository of the team, number " + std::to_string(i)},
                     {"default_branch", "main"},
                     {"private", i % 3 == 0},
                     {"updated_at", "2026-12-01T10:00:00Z"},
                     {"owner", {{"login", "acme"}, {"id", 1}}},
                     {"stargazers_count", i},
                     {"html_url", "https://github.com/acme/repo-" + std::to_string(i)}});
  return repos.dump();
}

struct Globals {
  std::filesystem::path dir;
  state::AppState app;
  std::optional<db::Database> db;
  std::unique_ptr<bench::SlowHttpFake> github;
};
Globals* g = nullptr;

void set_up() {
  g = new Globals{};
  char tmpl[] = "/tmp/vornelith-accounts-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g->dir = tmpl;
  secrets::set_default_vault(std::make_shared<secrets::Vault>(g->dir / "vault.key"));
  g->db.emplace(db::Database::open(g->dir / "bench.db"));
  g->db->migrate();
  g->app.set_database(*g->db);
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    db::create_forge_token(*g->db, {"acct-" + n, "host-" + std::to_string(i % 20) + ".example", "github",
                                   "ghp_token_value_" + n + "_0123456789abcdef", "Account " + n, "user" + n,
                                   i % 4 == 0 ? std::optional<std::string>("refresh_" + n) : std::nullopt,
                                   std::nullopt});
  }
  db::create_forge_token(*g->db, {"hub", "github.com", "github", "ghp_hub_token", {}, {}, {}, {}});
  g->github = std::make_unique<bench::SlowHttpFake>(std::map<std::string, std::string>{{kRepos, repo_page()}},
                                                    std::chrono::milliseconds(0));
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  issues::TrackerEndpoints endpoints;
  endpoints.github_api = "http://" + g->github->host();
  issues::set_tracker_endpoints(endpoints);
}

// The command's road, checked to have listed every account masked.
void tokens_through_table() {
  Json listed = commands::command_table().call(g->app, "list_forge_tokens", Json::object());
  if (listed.size() != 501 || listed[0]["token_masked"].get<std::string>().find("****") == std::string::npos) {
    std::fprintf(stderr, "list_forge_tokens gave %zu accounts\n", listed.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(listed);
}

void tokens_bare() { benchmark::DoNotOptimize(db::list_forge_tokens(*g->db)); }

// The command's road, checked to have read the whole page.
void repos_through_table() {
  Json repos = commands::command_table().call(g->app, "list_forge_repos", Json{{"token_id", "hub"}});
  if (repos.size() != 50 || repos[49]["full_name"] != "acme/repo-49") {
    std::fprintf(stderr, "list_forge_repos gave %zu repositories\n", repos.size());
    std::exit(1);
  }
  benchmark::DoNotOptimize(repos);
}

void repos_bare() {
  http::Request request;
  request.url = "http://" + g->github->host() + kRepos;
  auto response = http::api_client()->send(request);
  benchmark::DoNotOptimize(codec::from_json_text<std::vector<forge::GitHubRepo>>(response.body));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 200);
  if (rounds == 0) return 2;
  set_up();
  bench::compare("list_forge_tokens, 500", tokens_through_table, "rows revealed", tokens_bare, rounds, "1.3x");
  bench::compare("list_forge_repos, 50", repos_through_table, "GET and parse", repos_bare, rounds, "1.5x");
  http::set_api_client(nullptr);
  secrets::set_default_vault(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g->dir, ec);
  return 0;
}

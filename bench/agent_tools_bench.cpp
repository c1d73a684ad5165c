// The agent tools that wait on remote services, through the tool dispatcher of a live session
// (its database row, store and worktree): `list_checks` on GitLab (the commit's newest pipeline,
// then its jobs: two requests) and a `wiki` search of the project's Taiga wiki (one request),
// against fakes on 127.0.0.1 that answer each request after 50 ms. Beside them in the same rounds,
// the same three requests sent in sequence with the same HTTP client. The ratio shows what the
// tools add to the waiting (target: within 1.2x). Every round checks both answers' texts, so a call
// that stopped early (no project, no client, a refused request) stops the benchmark.
//
// A GitLab wiki is chosen by a forge host whose name says "gitlab", which a plain-http fake on
// 127.0.0.1 cannot have; the Taiga wiki runs the same request path (client, request, parse, text).
//
//   build/bin/vornelith_agent_tools_bench [--rounds=N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/mcp/tool_call.hpp"
#include "../tests/workspace/workspace_fixture.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "mcp/tool_services.hpp"
#include "fixture.hpp"
#include "slow_http_fake.hpp"

namespace {

using namespace vornelith;
using Json = codec::Json;

constexpr std::chrono::milliseconds kDelay{50};

// A live session as the tool server finds it at run time, built by the workspace tests' fixture.
struct LiveSession : vornelith::testing::WorkspaceSessionTest {
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using WorkspaceSessionTest::app;
  using WorkspaceSessionTest::db;
  using WorkspaceSessionTest::head_of;
  using WorkspaceSessionTest::project_id;
  using WorkspaceSessionTest::project_repo;
  using WorkspaceSessionTest::root;
  using WorkspaceSessionTest::worktree;
};

[[noreturn]] void stop_with(const std::string& what, const std::string& answer) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), answer.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from_args(argc, argv, 20);
  if (rounds == 0) return 2;
  log::get("vornelith::mcp")->set_level(spdlog::level::warn);

  LiveSession session;
  session.start();
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));
  secrets::set_default_vault(std::make_shared<secrets::Vault>(session.root / "vault.key"));

  const std::string head = session.head_of(session.worktree);
  const std::string project = "/api/v4/projects/acme%2Fwidget";
  const std::string pipelines = project + "/pipelines?sha=" + head + "&per_page=1&order_by=id&sort=desc";
  const std::string jobs = project + "/pipelines/5/jobs?per_page=100";
  const std::string wiki = "/api/v1/wiki?project=77";
  bench::SlowHttpFake gitlab({{pipelines, R"([{"id":5,"status":"success","web_url":"https://ci/5"}])"},
                              {jobs, R"([{"id":1,"name":"build","status":"success","web_url":"https://ci/1"}])"}},
                             kDelay);
  bench::SlowHttpFake taiga({{wiki, R"([{"slug":"deploy-guide","content":"How to deploy"},{"slug":"notes","content":"x"}])"}},
                            kDelay);

  // The forge link hands out the real GitLab client aimed at the fake.
  const std::string gitlab_host = gitlab.host();
  mcp::tool_services(session.app)->forge = [gitlab_host](state::AppState&, const std::string&) {
    return std::make_shared<forge::ForgeClient>(forge::ForgeClient::make(
        {forge::ForgeType::GitLab, gitlab_host, "acme", "widget"}, "tok-forge", std::string("ana"), false));
  };
  // The project's Taiga tracker, whose wiki the tool reads.
  {
    std::filesystem::create_directories(session.project_repo / ".vorn");
    std::ofstream(session.project_repo / ".vorn/project.yaml")
        << "issue_tracker:\n  type: taiga\n  taiga_project_id: \"77\"\n";
    db::create_forge_token(session.db, {"tg", taiga.host(), "taiga", "tg-token", std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt});
    db::update_project_issue_tracker_token(session.db, session.project_id, std::string("tg"));
  }

  Json checks_args = {{"directory", session.worktree.string()}};
  Json wiki_args = {{"directory", session.worktree.string()}, {"action", "search"}, {"query", "deploy"},
                    {"source", "taiga"}};
  const std::string checks_text = "# CI/CD Checks for gitlab (" + head.substr(0, 8) +
                                  ")\n\n**1 check** — 1 passed\n\n✅ **build** — success ([details](https://ci/1))\n";
  auto tools = [&] {
    const auto checks = vornelith::testing::call_tool(session.app, "list_checks", checks_args);
    if (vornelith::testing::result_text(checks) != checks_text) stop_with("list_checks", mcp::to_json_text(checks));
    const auto found = vornelith::testing::call_tool(session.app, "wiki", wiki_args);
    if (vornelith::testing::result_text(found).rfind("Found 1 wiki page(s):\n\n## deploy guide\n", 0) != 0)
      stop_with("wiki", mcp::to_json_text(found));
  };
  auto direct = [&] {
    const http::Client& client = *http::api_client();
    struct Sent {
      std::string host, target, header, value;
    };
    for (const Sent& sent : {Sent{gitlab.host(), pipelines, "PRIVATE-TOKEN", "tok-forge"},
                             Sent{gitlab.host(), jobs, "PRIVATE-TOKEN", "tok-forge"},
                             Sent{taiga.host(), wiki, "Authorization", "Bearer tg-token"}}) {
      http::Request request;
      request.url = "http://" + sent.host + sent.target;
      request.headers = {{sent.header, sent.value}, {"Accept", "application/json"}};
      const http::Response response = client.send(request);
      if (response.status != 200 || Json::parse(response.body).empty()) stop_with("direct request", sent.target);
    }
  };
  // Once each before timing: the answers are what the rounds expect.
  tools();
  direct();
  bench::compare("list_checks + wiki search", tools, "three requests", direct, rounds, "1.2x");

  secrets::set_default_vault(nullptr);
  http::set_api_client(nullptr);
  session.stop();
  return 0;
}

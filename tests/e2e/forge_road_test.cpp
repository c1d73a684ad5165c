// The pull-request road on a self-hosted GitLab-type forge, through the started program: the forge
// is a server of the test's own at gitlab.localhost, over TLS with a test authority that the
// program trusts through SSL_CERT_FILE. An account for its host, the project cloned through an
// insteadOf rewrite of its https URL to a local bare repository (fetches and pushes go there, the
// forge is still read from the URL as configured), the session published, its merge request
// created on the forge and bound to the session, its review threads listed by the interface and by
// an agent's review tool. And the background fetch of such a forge on a port of its own, which
// must carry the account's token.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

constexpr const char* kToken = "glpat-e2eForgeToken0123";
constexpr const char* kProject = "/api/v4/projects/team%2Fapp";

// The merge request the fake keeps, as GitLab answers for it.
struct FakeGitLab {
  std::mutex mutex;
  Json merge_request;  // null until created
  Json created;        // the body of the creating request

  HttpReply answer(const HttpExchange& ex) {
    if (ex.header("PRIVATE-TOKEN") != std::optional<std::string>(kToken) &&
        ex.header("Authorization") != std::optional<std::string>(std::string("Bearer ") + kToken))
      return json({{"message", "401 Unauthorized"}}, 401);
    const std::string path = ex.target.substr(0, ex.target.find('?'));
    const std::string mrs = std::string(kProject) + "/merge_requests";
    std::lock_guard lock(mutex);
    if (ex.method == "GET" && path == "/api/v4/user") return json({{"username", "e2e"}, {"id", 7}});
    if (ex.method == "GET" && path == mrs)
      return json(merge_request.is_null() ? Json::array() : Json::array({merge_request}));
    if (ex.method == "POST" && path == mrs) {
      Json body = Json::parse(ex.body, nullptr, false);
      if (!merge_request.is_null() || !body.is_object() || !body.contains("source_branch"))
        return json({{"message", "409 Conflict"}}, 409);
      created = body;
      merge_request = {{"iid", 1},
                       {"web_url", "https://gitlab.localhost/team/app/-/merge_requests/1"},
                       {"title", body.value("title", "")},
                       {"description", body.value("description", "")},
                       {"state", "opened"},
                       {"draft", false},
                       {"source_branch", body["source_branch"]},
                       {"target_branch", body.value("target_branch", "")},
                       {"sha", "0123456789abcdef0123456789abcdef01234567"},
                       {"author", {{"username", "e2e"}}}};
      return json(merge_request, 201);
    }
    if (merge_request.is_null()) return json({{"message", "404 Not found"}}, 404);
    if (ex.method == "GET" && path == mrs + "/1") return json(merge_request);
    if (ex.method == "GET" && path == mrs + "/1/changes") return json({{"changes", Json::array()}});
    if (ex.method == "GET" && path == mrs + "/1/approvals") return json({{"approved_by", Json::array()}});
    if (ex.method == "GET" && path == mrs + "/1/discussions")
      return json(Json::array(
          {{{"id", "disc-1"},
            {"notes",
             {{{"id", 11},
               {"author", {{"username", "reviewer"}}},
               {"body", "Please name this file better."},
               {"created_at", "2026-01-02T03:04:05Z"},
               {"resolved", false},
               {"type", "DiffNote"},
               {"position", {{"new_path", "agent.txt"}, {"new_line", 1}}}}}}}}));
    return json({{"message", "404 Not found"}}, 404);
  }
  static HttpReply json(const Json& body, int status = 200) {
    return HttpReply{status, {{"Content-Type", "application/json"}}, body.dump()};
  }
};

TEST(ForgeRoad, ASelfHostedGitLabsMergeRequestAndItsReviewThreads) {
  TempDir dir;
  TestAuthority authority;
  FakeGitLab gitlab;
  LoopbackHttpServer server([&](const HttpExchange& ex) { return gitlab.answer(ex); },
                            authority.issue({"gitlab.localhost"}));
  Origin origin = make_origin(dir.path());
  origin.host = "gitlab.localhost:" + std::to_string(server.port());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.start();
  auto& remote = device.remote();

  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "gitlab"}, {"token", kToken}}),
            "");
  const std::string account = remote.call("list_forge_tokens")[0]["id"];
  Project project = set_up_project(device, origin, write_agent_script(dir.path()), account);
  // Fetches and pushes go to the bare repository the rewrite names; the forge is the host of the
  // URL as configured, since the rewritten one names none.
  const Json forge = remote.call("detect_project_forge", {{"project_id", project.id}});
  ASSERT_TRUE(forge.is_object()) << forge.dump();
  EXPECT_EQ(forge.value("hostname", ""), origin.host) << forge.dump();
  EXPECT_EQ(forge.value("forge_type", ""), "gitlab") << forge.dump();
  EXPECT_EQ(forge.value("owner", ""), "team") << forge.dump();
  EXPECT_EQ(forge.value("repo", ""), "app") << forge.dump();
  EXPECT_EQ(remote.call("get_forge_username", {{"project_id", project.id}}), "e2e");

  Session session = create_session(device, project);
  const std::string branch = remote.call("get_session", {{"session_id", session.id}}).value("branch_name", "");
  ASSERT_FALSE(branch.empty());
  fs::atomic_write(session.worktree / "agent.txt", "named\n");
  remote.call("create_session_checkpoint",
              {{"session_id", session.id}, {"title", "Name the file"}, {"description", "the named file"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  remote.call("publish_session_branch", {{"session_id", session.id}, {"target_checkpoint_id", "latest"}});
  EXPECT_EQ(device.git_ok({"show", "refs/heads/" + branch + ":agent.txt"}, origin.bare), "named\n");

  const Json created = remote.call("create_pull_request", {{"request",
                                                            {{"session_id", session.id},
                                                             {"title", "Name the file"},
                                                             {"description", "What the agent did"},
                                                             {"base_branch", "main"},
                                                             {"draft", false},
                                                             {"target_checkpoint_id", "latest"}}}});
  EXPECT_EQ(created.value("number", 0), 1) << created.dump();
  EXPECT_EQ(created.value("head_branch", ""), branch) << created.dump();
  {
    std::lock_guard lock(gitlab.mutex);
    EXPECT_EQ(gitlab.created.value("title", ""), "Name the file") << gitlab.created.dump();
    EXPECT_EQ(gitlab.created.value("description", ""), "What the agent did");
    EXPECT_EQ(gitlab.created.value("source_branch", ""), branch);
    EXPECT_EQ(gitlab.created.value("target_branch", ""), "main");
  }
  EXPECT_EQ(remote.call("get_session_pull_request", {{"session_id", session.id}}).value("number", 0), 1);
  // Listing the project's merge requests finds it on the session's branch.
  Json listed = remote.call("list_project_pull_requests", {{"project_id", project.id}, {"pr_state", "open"}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["head_branch"], branch);

  Json threads = remote.call("list_review_threads", {{"project_id", project.id}, {"pr_number", 1}, {"pr_author", "e2e"}});
  ASSERT_EQ(threads.size(), 1u) << threads.dump();
  EXPECT_EQ(threads[0]["id"], "disc-1");
  EXPECT_EQ(threads[0]["path"], "agent.txt");
  EXPECT_EQ(threads[0]["comments"][0]["body"], "Please name this file better.");

  // The agent's review tool answers from the forge for the session's merge request.
  const std::string text = device.agent().tool_text("get_review_threads", {{"directory", session.worktree.string()}});
  EXPECT_NE(text.find("# PR #1: Name the file"), std::string::npos) << text;
  EXPECT_NE(text.find("(id: `disc-1`)"), std::string::npos) << text;
  EXPECT_NE(text.find("Please name this file better."), std::string::npos) << text;
  for (const auto& ex : server.exchanges()) EXPECT_EQ(ex.header("PRIVATE-TOKEN").value_or(""), kToken) << ex.target;
  EXPECT_EQ(device.log().find(kToken), std::string::npos);
  device.stop();
}

// The background fetch of a self-hosted forge on a port of its own: the account saved for
// "host:port" gives the tick's fetch its token, which git offers once the forge asks for it.
TEST(ForgeRoad, TheBackgroundFetchOfAForgeOnItsOwnPortCarriesItsAccountsToken) {
  TempDir dir;
  TestAuthority authority;
  const std::string expected = "Basic " + base64_encode(std::string("x-access-token:") + kToken);
  std::mutex mutex;
  std::vector<std::string> offered;  // the Authorization of each request that carried one
  LoopbackHttpServer server(
      [&](const HttpExchange& ex) {
        const auto auth = ex.header("Authorization");
        if (auth) {
          std::lock_guard lock(mutex);
          offered.push_back(*auth);
        }
        // Anything but the token is asked again (curl first tries the URL's user name alone).
        if (auth != expected) return HttpReply{401, {{"WWW-Authenticate", "Basic realm=\"forge\""}}, ""};
        return HttpReply{404, {}, ""};
      },
      authority.issue({"gitlab.localhost"}));
  Origin origin = make_origin(dir.path());
  origin.host = "gitlab.localhost:" + std::to_string(server.port());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.set_env("GIT_SSL_CAINFO", authority.ca_file().string());
  device.start();
  auto& remote = device.remote();
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "gitlab"}, {"token", kToken}}),
            "");
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  // A repository of the forge that no rewrite sends elsewhere: the fetch reaches the forge itself.
  device.git_ok({"remote", "set-url", "origin", "https://" + origin.host + "/team/live.git"}, project.path);
  // Started again, so the first tick (10 s after the start) fetches the remote as it is now.
  ASSERT_TRUE(device.stop().has_value());
  device.start();
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(offered.begin(), offered.end(), expected) != offered.end();
      },
      std::chrono::seconds(60)))
      << [&] {
           std::lock_guard lock(mutex);
           std::string all;
           for (const auto& a : offered) all += a + "\n";
           return all;
         }() << device.log();
  ASSERT_TRUE(device.stop().has_value());
}

// A session made from an issue of the forge's tracker: its follow-up (the issue assigned to the
// user) runs on a thread of its own with a copy of the program's state, after the session is made.
// The program stopped while the tracker is slow to answer still makes it, before it exits.
TEST(ForgeRoad, TheProgramsEndWaitsForTheFollowUpOfASessionMadeFromAnIssue) {
  TempDir dir;
  TestAuthority authority;
  FakeGitLab gitlab;
  const std::string issue = std::string(kProject) + "/issues/7";
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false, put_seen = false, assigned = false;
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  LoopbackHttpServer server(
      [&](const HttpExchange& ex) {
        const std::string path = ex.target.substr(0, ex.target.find('?'));
        const Json detail = {{"iid", 7}, {"web_url", "https://gitlab.localhost/team/app/-/issues/7"},
                             {"title", "Name the file"}, {"state", "opened"}, {"created_at", "2026-01-02T03:04:05Z"},
                             {"updated_at", "2026-01-02T03:04:05Z"}};
        if (ex.method == "GET" && path == issue) return FakeGitLab::json(detail);
        if (ex.method == "GET" && path == issue + "/notes") return FakeGitLab::json(Json::array());
        // The follow-up's assignment is answered only once the program is being stopped, and a
        // while after: longer than the program's own end takes, well within its limit.
        if (ex.method == "PUT" && path == issue) {
          std::unique_lock lock(mutex);
          assigned = Json::parse(ex.body, nullptr, false).value("assignee_ids", Json()) == Json::array({7});
          put_seen = true;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::seconds(2));
          lock.lock();
          answered_at = std::chrono::steady_clock::now();
          return FakeGitLab::json(detail);
        }
        return gitlab.answer(ex);
      },
      // The held answer must not hold up the creation's own requests, which run beside the
      // follow-up (its pull request lookup among them).
      authority.issue({"gitlab.localhost"}), 0, LoopbackHttpServer::Serving::Concurrently);
  Origin origin = make_origin(dir.path());
  origin.host = "gitlab.localhost:" + std::to_string(server.port());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  device.start();
  auto& remote = device.remote();
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "gitlab"}, {"token", kToken}}),
            "");
  const std::string account = remote.call("list_forge_tokens")[0]["id"];
  Project project = set_up_project(device, origin, write_agent_script(dir.path()), account);
  std::filesystem::create_directories(project.path / ".vorn");
  fs::atomic_write(project.path / ".vorn/project.yaml", "issue_tracker:\n  type: gitlab\n");

  const Json created = remote.call("create_session_for_issue", {{"request",
                                                                 {{"project_id", project.id},
                                                                  {"issue_id", "7"},
                                                                  {"agent_config_id", project.agent_config_id}}}});
  EXPECT_EQ(created.value("issue_id", ""), "7") << created.dump();
  {
    // The stop comes while the assignment waits for its answer.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return put_seen; }))
        << "the follow-up never asked to assign the issue\n" << device.log();
    stopping = true;
  }
  changed.notify_all();
  auto status = device.stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(status && WIFEXITED(*status)) << device.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << device.log();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(assigned) << "the follow-up never assigned the issue\n" << device.log();
    EXPECT_TRUE(answered_at && *answered_at < stopped_at)
        << "the program ended before its follow-up had the assignment's answer\n" << device.log();
  }
  EXPECT_EQ(device.log().find("Still running past the shutdown's limit"), std::string::npos) << device.log();
}

}  // namespace
}  // namespace vornelith::testing::e2e

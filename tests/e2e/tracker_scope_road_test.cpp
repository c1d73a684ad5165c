// A sandboxed agent's issue and wiki tools act within its project's own tracker scope, through
// the started program. The trackers are servers of the test's own over TLS (a test authority the
// program trusts through SSL_CERT_FILE): a Jira site at jira.localhost, whose account serves the
// projects APP and OTHER and the Confluence spaces of both, and the project's GitLab forge at
// gitlab.localhost, whose account holds team/app and team/app2. The project names them: its origin
// is the forge's team/app, its tracker first the Jira site (the key written in lower case), then
// the forge's own. From inside its sandbox the agent reads, comments on, renames and deletes the
// attachment of the other project's issue, creates and updates with custom fields that move an
// issue or change its status, and reads the other space's wiki page by its id: each is refused
// and nothing is written. Its own project's issue and page answer as before. Where the forge's
// board lists are the statuses, the labels it gives a new issue or an update move no issue into a
// list or out of its own.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/http_server.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kJiraToken = "jira-e2eToken0123";
constexpr const char* kJiraEmail = "me@example.test";
constexpr const char* kGitLabToken = "glpat-e2eScopeToken0123";

HttpReply json_reply(const Json& body, int status = 200) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// One account's tracker: answers by "METHOD /path" (the query left aside; 404 elsewhere), every
// request that is not a GET recorded; any request without the account's credential refused.
class Tracker {
 public:
  Tracker(const TestAuthority& authority, const std::string& name, std::string header, std::string credential)
      : header_(std::move(header)),
        credential_(std::move(credential)),
        server_([this](const HttpExchange& ex) { return answer(ex); }, authority.issue({name})),
        host_(name + ":" + std::to_string(server_.port())) {}

  void on(const std::string& route, HttpReply reply) {
    std::lock_guard lock(mutex_);
    routes_[route] = std::move(reply);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The bodies of the writes to `route`, in order.
  std::vector<std::string> bodies(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [to, body] : bodies_)
      if (to == route) out.push_back(body);
    return out;
  }
  const std::string& host() const { return host_; }

 private:
  HttpReply answer(const HttpExchange& ex) {
    if (ex.header(header_) != std::optional<std::string>(credential_)) return json_reply({{"message", "401"}}, 401);
    const std::string route = ex.method + " " + ex.target.substr(0, ex.target.find('?'));
    std::lock_guard lock(mutex_);
    if (ex.method != "GET") {
      writes_.push_back(route);
      bodies_.emplace_back(route, ex.body);
    }
    auto it = routes_.find(route);
    return it == routes_.end() ? json_reply({{"message", "404 Not Found"}}, 404) : it->second;
  }

  std::string header_, credential_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> writes_;
  std::vector<std::pair<std::string, std::string>> bodies_;
  LoopbackHttpServer server_;
  std::string host_;
};

Json jira_issue(const std::string& key, const std::string& project, const std::string& attachment) {
  return {{"key", key},
          {"fields",
           {{"summary", "Issue " + key},
            {"status", {{"name", "To Do"}, {"statusCategory", {{"key", "new"}}}}},
            {"project", {{"key", project}}},
            {"description", nullptr},
            {"attachment", Json::array({{{"id", attachment}, {"filename", key + ".log"}, {"content", "https://a"}}})}}}};
}

Json gitlab_issue(int iid, int project_id) {
  return {{"iid", iid},        {"web_url", "https://gitlab.localhost/team/app/-/issues/" + std::to_string(iid)},
          {"title", "Issue"},  {"state", "opened"},
          {"created_at", "c"}, {"updated_at", "u"},
          {"project_id", project_id}};
}

std::string body_of(size_t id, const std::string& tool, Json arguments, const std::string& directory) {
  arguments["directory"] = directory;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// A call of the agent's and what its answer must hold.
struct Call {
  std::string tool;
  Json arguments;
  std::string expected;  // a part of the answer's text
  bool refused = true;   // answered with "isError"
};

class TrackerScopeRoad : public SandboxedProgramTest {
 protected:
  // Runs the calls from inside a new sandboxed session's agent, each answer checked.
  void run_agent(const Project& project, const std::string& name, const std::vector<Call>& calls) {
    SCOPED_TRACE(name);
    const Session session = create_session(device, project, true);
    ASSERT_FALSE(session.worktree.empty()) << device.log();
    const stdfs::path agent = dir / "agent" / (name + ".sh");
    stdfs::create_directories(agent.parent_path());
    const std::string address = "http://127.0.0.1:" + std::to_string(device.tool_port()) + "/mcp";
    std::string script =
        "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\n"
        "call() { echo \"CALL-BEGIN $1\"; curl -s -H \"Authorization: Bearer $VORNELITH_MCP_TOKEN\" "
        "-H 'Content-Type: application/json' --data-binary \"$2\" " + address + "; echo; echo \"CALL-END $1\"; }\n";
    for (size_t n = 0; n < calls.size(); ++n)
      script += "call " + std::to_string(n) + " '" +
                body_of(n, calls[n].tool, calls[n].arguments, session.worktree.string()) + "'\n";
    script += "echo AGENT-DONE\nexec cat\n";
    fs::atomic_write(agent, script, 0700);
    auto screen = run_sandboxed_agent(device.remote(), session.id, agent, session.worktree.string(), "AGENT-DONE");
    ASSERT_TRUE(screen) << device.log();
    for (size_t n = 0; n < calls.size(); ++n) {
      const std::string begin = "CALL-BEGIN " + std::to_string(n) + "\r\n", end = "CALL-END " + std::to_string(n);
      const size_t from = screen->find(begin), to = screen->find(end, from);
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << *screen;
      Json reply = Json::parse(screen->substr(from + begin.size(), to - from - begin.size()), nullptr, false);
      const std::string what = calls[n].tool + " " + calls[n].arguments.dump();
      ASSERT_TRUE(reply.is_object() && reply.contains("result")) << what << ": " << reply.dump();
      EXPECT_EQ(reply["result"].value("isError", false), calls[n].refused) << what << ": " << reply.dump();
      const std::string text = reply["result"]["content"][0].value("text", "");
      EXPECT_NE(text.find(calls[n].expected), std::string::npos) << what << ": " << text;
    }
  }
};

TEST_P(TrackerScopeRoad, ASandboxedAgentsIssueAndWikiToolsStayInItsProjectsTrackerScope) {
  TestAuthority authority;
  Tracker jira(authority, "jira.localhost", "Authorization",
               "Basic " + base64_encode(std::string(kJiraEmail) + ":" + kJiraToken));
  Tracker gitlab(authority, "gitlab.localhost", "PRIVATE-TOKEN", kGitLabToken);
  jira.on("GET /rest/api/3/issue/APP-1", json_reply(jira_issue("APP-1", "APP", "10")));
  jira.on("GET /rest/api/3/issue/OTHER-7", json_reply(jira_issue("OTHER-7", "OTHER", "5555")));
  jira.on("POST /rest/api/3/issue/APP-1/comment", json_reply({{"id", "c1"}, {"author", {{"displayName", "Agent"}}}}, 201));
  jira.on("PUT /rest/api/3/issue/APP-1", {204, {}, ""});
  jira.on("DELETE /rest/api/3/attachment/10", {204, {}, ""});
  jira.on("DELETE /rest/api/3/attachment/5555", {204, {}, ""});
  jira.on("POST /rest/api/3/issue", json_reply({{"key", "OTHER-8"}}, 201));
  jira.on("POST /rest/api/3/issue/APP-1/transitions", {204, {}, ""});
  // Confluence on the same site: the project's space APPDOCS (1001), another space's page 77.
  jira.on("GET /wiki/api/v2/spaces", json_reply({{"results", {{{"id", "1001"}, {"key", "APPDOCS"}}}}}));
  for (auto [page, space] : {std::pair{"42", "1001"}, std::pair{"77", "2002"}})
    jira.on(std::string("GET /wiki/api/v2/pages/") + page,
            json_reply({{"id", page}, {"spaceId", space}, {"title", std::string("Page ") + page},
                        {"body", {{"storage", {{"value", std::string("<p>PAGE-") + page + "-TEXT</p>"}}}}}}));
  const std::string project_path = "/api/v4/projects/team%2Fapp";
  gitlab.on("GET " + project_path, json_reply({{"id", 11}}));
  gitlab.on("GET " + project_path + "/issues/5", json_reply(gitlab_issue(5, 11)));
  gitlab.on("GET " + project_path + "/issues/5/notes", json_reply(Json::array()));
  gitlab.on("PUT " + project_path + "/issues/5", json_reply(gitlab_issue(5, 11)));
  gitlab.on("POST " + project_path + "/issues/5/notes",
            json_reply({{"id", 1}, {"author", {{"username", "agent"}, {"id", 3}}}, {"body", "b"}, {"created_at", "t"}}, 201));
  // The path of issue 8 answers the other project's (as a renamed project's old path may).
  gitlab.on("GET " + project_path + "/issues/8", json_reply(gitlab_issue(8, 12)));
  gitlab.on("GET " + project_path + "/issues/8/notes", json_reply(Json::array()));

  origin.host = gitlab.host();
  device.add_git_config(origin.rewrite());
  device.set_env("SSL_CERT_FILE", authority.ca_file().string());
  start();
  auto& remote = device.remote();
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", gitlab.host()}, {"forge_type", "gitlab"}, {"token", kGitLabToken}}),
            "");
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", jira.host()}, {"forge_type", "jira"}, {"token", kJiraToken},
                                                {"username", kJiraEmail}}),
            "");
  std::string gitlab_account, jira_account;
  for (const auto& account : remote.call("list_forge_tokens"))
    (account.value("forge_type", "") == "jira" ? jira_account : gitlab_account) = account.value("id", "");
  const stdfs::path script = dir / "agent" / "idle.sh";
  stdfs::create_directories(script.parent_path());
  fs::atomic_write(script, "#!/bin/sh\necho ready\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, script, gitlab_account);
  ASSERT_EQ(remote.failure("set_issue_tracker_token", {{"project_id", project.id}, {"token_id", jira_account}}), "");
  stdfs::create_directories(project.path / ".vorn");

  const std::string refused = "is not in this project's tracker";
  const std::string lifecycle = "custom_fields cannot hold";
  fs::atomic_write(project.path / ".vorn/project.yaml",
                   "issue_tracker:\n  type: jira\n  jira_project_key: app\n  confluence_space_key: APPDOCS\n");
  run_agent(project, "jira",
            {{"get_issue_details", {{"issue_id", "OTHER-7"}}, "Issue OTHER-7 " + refused},
             {"add_issue_comment", {{"issue_id", "OTHER-7"}, {"body", "hello"}}, "Issue OTHER-7 " + refused},
             {"update_issue", {{"issue_id", "OTHER-7"}, {"title", "Renamed"}}, "Issue OTHER-7 " + refused},
             {"delete_issue_attachment", {{"issue_id", "OTHER-7"}, {"attachment_id", "5555"}}, "Issue OTHER-7 " + refused},
             {"create_issue", {{"title", "New"}, {"custom_fields", {{"project", {{"key", "OTHER"}}}}}}, lifecycle + " \"project\""},
             {"update_issue", {{"issue_id", "APP-1"}, {"custom_fields", {{"status", "31"}}}}, lifecycle + " \"status\""},
             {"wiki", {{"action", "read"}, {"query", "77"}, {"source", "confluence"}}, "Wiki page '77' not found."},
             {"get_issue_details", {{"issue_id", "APP-1"}}, "# APP-1 — Issue APP-1", false},
             {"add_issue_comment", {{"issue_id", "APP-1"}, {"body", "hello"}}, "Comment added to issue APP-1 by Agent", false},
             {"update_issue", {{"issue_id", "APP-1"}, {"title", "Renamed"}}, "Issue APP-1 updated.", false},
             {"delete_issue_attachment", {{"issue_id", "APP-1"}, {"attachment_id", "10"}}, "Attachment 10 deleted from issue APP-1", false},
             {"wiki", {{"action", "read"}, {"query", "42"}, {"source", "confluence"}}, "PAGE-42-TEXT", false}});
  EXPECT_EQ(jira.writes(), (std::vector<std::string>{"POST /rest/api/3/issue/APP-1/comment", "PUT /rest/api/3/issue/APP-1",
                                                     "DELETE /rest/api/3/attachment/10"}));

  fs::atomic_write(project.path / ".vorn/project.yaml", "issue_tracker:\n  type: gitlab\n");
  run_agent(project, "gitlab",
            {{"get_issue_details", {{"issue_id", "8"}}, "Issue 8 " + refused},
             {"add_issue_comment", {{"issue_id", "8"}, {"body", "hello"}}, "Issue 8 " + refused},
             {"update_issue", {{"issue_id", "8"}, {"title", "Renamed"}}, "Issue 8 " + refused},
             {"delete_issue_attachment", {{"issue_id", "8"}, {"attachment_id", "1"}}, "not supported by this tracker"},
             {"update_issue", {{"issue_id", "5"}, {"custom_fields", {{"state", "closed"}}}}, lifecycle + " \"state\""},
             {"get_issue_details", {{"issue_id", "5"}}, "# 5 — Issue", false},
             {"add_issue_comment", {{"issue_id", "5"}, {"body", "hello"}}, "Comment added to issue 5 by agent", false},
             {"update_issue", {{"issue_id", "5"}, {"title", "Renamed"}}, "Issue 5 updated.", false}});
  EXPECT_EQ(gitlab.writes(), (std::vector<std::string>{"POST " + project_path + "/issues/5/notes",
                                                       "PUT " + project_path + "/issues/5"}));

  // The board's lists Doing and Done are the statuses; issue 5 is in Doing.
  gitlab.on("GET " + project_path + "/boards", json_reply(Json::array({{{"id", 3}}})));
  gitlab.on("GET " + project_path + "/boards/3/lists",
            json_reply(Json::array({{{"label", {{"name", "Doing"}}}}, {{"label", {{"name", "Done"}}}}})));
  Json in_doing = gitlab_issue(5, 11);
  in_doing["labels"] = {"bug", "Doing"};
  gitlab.on("GET " + project_path + "/issues/5", json_reply(in_doing));
  gitlab.on("POST " + project_path + "/issues", json_reply(gitlab_issue(9, 11), 201));
  fs::atomic_write(project.path / ".vorn/project.yaml", "issue_tracker:\n  type: gitlab\n  use_board_statuses: true\n");
  run_agent(project, "gitlab board",
            {{"update_issue", {{"issue_id", "5"}, {"labels", {"Done", "x"}}}, "Issue 5 updated.", false},
             {"update_issue", {{"issue_id", "5"}, {"labels", {"Done"}}}, "Issue 5 updated.", false},
             {"update_issue", {{"issue_id", "5"}, {"labels", {"z, Done"}}}, "Issue 5 updated.", false},
             {"create_issue", {{"title", "New"}, {"labels", {"Done", "y"}}}, "Issue created: 9", false},
             {"create_issue", {{"title", "Newer"}, {"labels", {"w,Done "}}}, "Issue created: 9", false}});
  EXPECT_EQ(gitlab.bodies("PUT " + project_path + "/issues/5"),
            (std::vector<std::string>{R"({"title":"Renamed"})", R"({"labels":"x,Doing"})", R"({"labels":"Doing"})",
                                      R"({"labels":"z,Doing"})"}));
  EXPECT_EQ(gitlab.bodies("POST " + project_path + "/issues"),
            (std::vector<std::string>{R"({"title":"New","labels":"y"})", R"({"title":"Newer","labels":"w"})"}));
  for (const char* token : {kJiraToken, kGitLabToken}) EXPECT_EQ(device.log().find(token), std::string::npos);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, TrackerScopeRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

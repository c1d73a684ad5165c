#pragma once
// A live session with its store worktree (see the workspace tests' fixture) for the agent tools,
// calls straight through the dispatcher, a fake tracker behind the tracker link and the real forge
// clients against a fake forge behind the forge link.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../issues/provider_fixture.hpp"
#include "../workspace/workspace_fixture.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "mcp/tool_services.hpp"
#include "support/fake_issue_tracker.hpp"
#include "tool_call.hpp"

namespace vornelith::testing {

// Pull request 42 of acme/widget on a fake forge on 127.0.0.1 speaking GitHub's (an Enterprise
// host), GitLab's and Bitbucket's shapes, reached through the real ForgeClient. The new comment's
// thread is "t-new" (Bitbucket: 77); every request is recorded.
class ForgeFake {
 public:
  using Json = codec::Json;
  static constexpr const char* kGitHub = "/api/v3/repos/acme/widget/pulls/42";
  static constexpr const char* kGitLab = "/api/v4/projects/acme%2Fwidget/merge_requests/42";
  static constexpr const char* kBitbucket = "/2.0/repositories/acme/widget/pullrequests/42";

  ForgeFake() : endpoints_(aimed_at(server_)) {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    server_.json(std::string("GET ") + kGitHub, {{"number", 42}, {"html_url", "u"}, {"title", "Add widgets"},
                                                 {"state", "open"}, {"head", {{"ref", "f"}, {"sha", "abc123"}}},
                                                 {"base", {{"ref", "main"}}}, {"user", {{"login", "alice"}}}});
    server_.json(std::string("POST ") + kGitHub + "/comments", github_comment(90, "t-new", "bob", "x", "t"));
    server_.json("POST /api/graphql", {{"data", {{"node", {{"pullRequestReviewThread", {{"id", "PRRT_9"}}}}}}}});
    server_.json(std::string("GET ") + kGitLab,
                 {{"iid", 42}, {"web_url", "u"}, {"title", "Add widgets"}, {"state", "opened"}, {"source_branch", "f"},
                  {"target_branch", "main"}, {"sha", "abc123"}, {"author", {{"username", "alice"}}},
                  {"diff_refs", {{"base_sha", "b"}, {"head_sha", "abc123"}, {"start_sha", "s"}}}});
    server_.json(std::string("POST ") + kGitLab + "/discussions",
                 {{"id", "t-new"}, {"notes", {{{"id", 5}, {"author", {{"username", "bob"}}}, {"body", "x"},
                                              {"created_at", "t"}}}}});
    server_.on(std::string("PUT ") + kGitLab + "/discussions/t-new", {200, {}, "{}"});
    server_.json(std::string("GET ") + kBitbucket,
                 {{"id", 42}, {"title", "Add widgets"}, {"state", "OPEN"},
                  {"source", {{"branch", {{"name", "f"}}}, {"commit", {{"hash", "abc123"}}}}},
                  {"destination", {{"branch", {{"name", "main"}}}}}, {"links", {{"html", {{"href", "u"}}}}},
                  {"author", {{"display_name", "Alice"}, {"nickname", "alice"}}}});
    server_.json(std::string("POST ") + kBitbucket + "/comments",
                 {{"id", 77}, {"content", {{"raw", "x"}}}, {"created_on", "t"}});
  }
  ~ForgeFake() { http::set_api_client(nullptr); }

  static Json github_comment(int64_t id, const std::string& node, const std::string& login, const std::string& body,
                             const std::string& created) {
    return {{"id", id}, {"node_id", node}, {"user", {{"login", login}}}, {"body", body}, {"created_at", created}};
  }

  std::shared_ptr<forge::ForgeClient> client(forge::ForgeType type) const {
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    return std::make_shared<forge::ForgeClient>(
        forge::ForgeClient::make({type, host, "acme", "widget"}, "tok-forge", std::string("ana"), false));
  }
  issues::testing_support::RouteFake& server() { return server_; }
  // "METHOD /path" of every request but the detail's side reads, in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : server_.routes())
      if (!r.starts_with("GET ")) out.push_back(r);
    return out;
  }

 private:
  static issues::TrackerEndpoints aimed_at(const issues::testing_support::RouteFake& server) {
    issues::TrackerEndpoints e = issues::tracker_endpoints();
    e.github_public_host = "github.example";
    e.bitbucket_api = server.url();
    return e;
  }

  issues::testing_support::RouteFake server_;
  issues::ScopedTrackerEndpoints endpoints_;
};

class ToolsTest : public WorkspaceSessionTest {
 protected:
  mcp::JsonRpcResponse call(const std::string& name, const std::string& arguments, mcp::Json id = 1) {
    return call_tool(app, name, args(arguments), std::move(id));
  }
  std::string wire(const std::string& name, const std::string& arguments) {
    return mcp::to_json_text(call(name, arguments));
  }
  // The text of a result, or "error <code> <message>".
  std::string answer(const std::string& name, const std::string& arguments) {
    auto r = call(name, arguments);
    if (r.error) return "error " + std::to_string(r.error->code) + " " + r.error->message;
    return (r.result->contains("isError") ? "failed " : "") + result_text(r);
  }
  // {"directory": <worktree>} with more members.
  std::string in_worktree(const std::string& more = "") {
    mcp::Json a = mcp::Json::object();
    a["directory"] = worktree.string();
    std::string text = a.dump();
    if (!more.empty()) text = text.substr(0, text.size() - 1) + "," + more + "}";
    return text;
  }
  std::string in_dir(const std::filesystem::path& dir, const std::string& more = "") {
    mcp::Json a = mcp::Json::object();
    a["directory"] = dir.string();
    std::string text = a.dump();
    if (!more.empty()) text = text.substr(0, text.size() - 1) + "," + more + "}";
    return text;
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> payloads;
    for (auto& item : drain())
      if (item.name == name) payloads.push_back(item.payload_json);
    return payloads;
  }
  // The fake tracker every resolution hands out, counting the resolutions.
  void use_tracker(std::shared_ptr<issues::IssueTracker> fake,
                   issues::IssueTrackerType type = issues::IssueTrackerType::Github) {
    mcp::tool_services(app)->issue_tracker = [this, fake, type](state::AppState&, const std::string& project) {
      ++tracker_resolutions;
      resolved_project = project;
      return client_for(type, fake);
    };
  }
  // The fake forge's client of that provider for every resolution, counting the resolutions.
  void use_forge(std::shared_ptr<ForgeFake> fake, forge::ForgeType type = forge::ForgeType::GitHub) {
    mcp::tool_services(app)->forge = [this, fake, type](state::AppState&, const std::string&) {
      ++forge_resolutions;
      return fake->client(type);
    };
  }
  int tracker_resolutions = 0;
  int forge_resolutions = 0;
  std::string resolved_project;
};

}  // namespace vornelith::testing

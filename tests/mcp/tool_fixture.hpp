#pragma once
// A live session with its store worktree (see the workspace tests' fixture) for the agent tools,
// calls straight through the dispatcher, and fakes behind the tracker and forge links.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../workspace/workspace_fixture.hpp"
#include "mcp/tool_services.hpp"
#include "support/fake_issue_tracker.hpp"
#include "tool_call.hpp"

namespace vornelith::testing {

// A forge whose answers the test sets; every call is recorded ("detail 42", "resolve 42 t1", ...).
struct FakeForge : mcp::ForgeClient {
  mcp::ForgeKind forge_kind = mcp::ForgeKind::Github;
  mcp::PullRequestDetail detail{"Add widgets", "alice", "abc123"};
  std::vector<mcp::ReviewThread> threads;
  bool fail_detail = false, fail_create = false, fail_resolve = false, fail_edit = false;
  std::vector<std::string> calls;
  std::optional<mcp::CreateReviewComment> created;
  std::mutex mutex;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  mcp::ForgeKind kind() const override { return forge_kind; }
  mcp::PullRequestDetail get_pull_request_detail(int64_t number) override {
    record("detail " + std::to_string(number));
    if (fail_detail) throw Error::forge("GitHub API error: 502 Bad Gateway");
    return detail;
  }
  std::vector<mcp::ReviewThread> list_review_threads(int64_t number) override {
    record("threads " + std::to_string(number));
    return threads;
  }
  mcp::ReviewThread create_review_comment(int64_t number, const std::string& sha,
                                          const mcp::CreateReviewComment& comment) override {
    record("create " + std::to_string(number) + " " + sha);
    if (fail_create) throw Error::forge("GitHub API error: 422 line not in diff");
    created = comment;
    mcp::ReviewThread thread;
    thread.id = "t-new";
    return thread;
  }
  void resolve_thread(int64_t number, const std::string& thread_id) override {
    record("resolve " + std::to_string(number) + " " + thread_id);
    if (fail_resolve) throw Error::forge("resolve failed");
  }
  mcp::ReviewComment edit_comment(int64_t number, const mcp::EditReviewComment& edit) override {
    record("edit " + std::to_string(number) + " " + edit.thread_id + " " + edit.comment_id + " " + edit.body);
    if (fail_edit) throw Error::forge("GitHub API error: 403 not yours");
    return {edit.comment_id, "bot", edit.body, "t"};
  }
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
  void use_forge(std::shared_ptr<FakeForge> fake) {
    mcp::tool_services(app)->forge = [this, fake](state::AppState&, const std::string&) {
      ++forge_resolutions;
      return fake;
    };
  }
  int tracker_resolutions = 0;
  int forge_resolutions = 0;
  std::string resolved_project;
};

}  // namespace vornelith::testing

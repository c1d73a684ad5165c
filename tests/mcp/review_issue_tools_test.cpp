// The review tools through the real forge clients against a fake forge, and the issue tools
// against a fake tracker, both behind the tool services' links, over a live session.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "mcp/pr_review_tools.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;
using forge::ForgeType;

class ReviewTools : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    manager->update_session_pr_and_record_if_changed(session_id, 42, std::string("https://example.com/pr/42"),
                                                     std::string("open"), "test");
    use_forge(fake_forge);
    drain();
  }
  // The body of the last request to "METHOD /path".
  std::string last_body(const std::string& route) {
    std::string body = "(none)";
    for (const auto& ex : fake_forge->server().exchanges())
      if (ex.method + " " + ex.target.substr(0, ex.target.find('?')) == route) body = ex.body;
    return body;
  }
  std::shared_ptr<ForgeFake> fake_forge = std::make_shared<ForgeFake>();
};

TEST_F(ReviewTools, CreateComment) {
  const std::string changed = fmt::format(R"({{"projectId":"{}","prNumber":42}})", project_id);
  const std::string comments = std::string("POST ") + ForgeFake::kGitHub + "/comments";
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"docs/a.md","line":7,"body":"Why?")")),
            "Issue created on docs/a.md:7");
  // An issue stays open; the comment is made on the reviewed head.
  EXPECT_EQ(fake_forge->writes(), std::vector<std::string>{comments});
  EXPECT_EQ(last_body(comments), R"({"path":"docs/a.md","line":7,"body":"Why?","commit_id":"abc123"})");
  EXPECT_EQ(events_named("pr:review_threads_changed"), std::vector<std::string>{changed});

  // Informational comments are resolved at once where the forge resolves threads.
  struct Case {
    ForgeType type;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {ForgeType::GitHub, {comments, "POST /api/graphql", "POST /api/graphql"}},
      {ForgeType::GitLab,
       {std::string("POST ") + ForgeFake::kGitLab + "/discussions",
        std::string("PUT ") + ForgeFake::kGitLab + "/discussions/t-new"}},
      {ForgeType::Bitbucket, {std::string("POST ") + ForgeFake::kBitbucket + "/comments"}},
  };
  for (const auto& c : cases) {
    use_forge(fake_forge, c.type);
    const size_t before = fake_forge->writes().size();
    EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":3,"body":"fyi","side":"LEFT","is_issue":false)")),
              "Comment created on a.c:3");
    const auto writes = fake_forge->writes();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()), c.writes)
        << forge::forge_type_name(c.type);
    EXPECT_EQ(events_named("pr:review_threads_changed"), std::vector<std::string>{changed});
  }
  use_forge(fake_forge);
  // A resolve that fails does not undo the comment.
  fake_forge->server().on("POST /api/graphql", {500, {}, ""});
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"fyi","is_issue":false)")),
            "Comment created on a.c:1");
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b","is_issue":null)")),
            "Issue created on a.c:1");
  EXPECT_EQ(events_named("pr:review_threads_changed").size(), 2u);

  const size_t before = fake_forge->server().exchanges().size();
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":12.5,"body":"b")")),
            "error -32602 Invalid parameters: invalid type: floating point `12.5`, expected i64");
  EXPECT_EQ(fake_forge->server().exchanges().size(), before);
  fake_forge->server().on(comments, {422, {}, R"({"message":"line not in diff"})"});
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b")")),
            "failed Failed to create comment: GitHub error: line not in diff (422)");
  fake_forge->server().on(std::string("GET ") + ForgeFake::kGitHub, {502, {}, ""});
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b")")),
            "failed Failed to fetch PR details: GitHub error: service temporarily unavailable (502)");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReviewTools, EditComment) {
  fake_forge->server().json(std::string("GET ") + ForgeFake::kGitHub + "/comments",
                            codec::Json::array({ForgeFake::github_comment(5, "c1", "alice", "old", "t")}));
  fake_forge->server().json("PATCH /api/v3/repos/acme/widget/pulls/comments/5",
                            ForgeFake::github_comment(5, "c1", "alice", "better", "t"));
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("thread_id":"t9","comment_id":"c1","body":"better")")),
            "Comment c1 updated in thread t9");
  EXPECT_EQ(fake_forge->writes(), std::vector<std::string>{"PATCH /api/v3/repos/acme/widget/pulls/comments/5"});
  EXPECT_EQ(last_body("PATCH /api/v3/repos/acme/widget/pulls/comments/5"), R"({"body":"better"})");
  EXPECT_EQ(events_named("pr:review_threads_changed"),
            std::vector<std::string>{fmt::format(R"({{"projectId":"{}","prNumber":42}})", project_id)});
  const size_t before = fake_forge->server().exchanges().size();
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("comment_id":"c1","body":"b")")),
            "error -32602 Invalid parameters: missing field `thread_id`");
  EXPECT_EQ(fake_forge->server().exchanges().size(), before);
  EXPECT_EQ(forge_resolutions, 1);
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("thread_id":"t9","comment_id":"c2","body":"b")")),
            "failed Failed to edit comment: Comment not found");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReviewTools, ThreadsAsTheAuthorSeesThem) {
  auto& server = fake_forge->server();
  const std::string listing = std::string("GET ") + ForgeFake::kGitHub + "/comments";
  server.json(listing, codec::Json::array());
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "# PR #42: Add widgets\n\nNo review threads.");

  using Json = codec::Json;
  Json t1 = ForgeFake::github_comment(1, "t1", "bob", "Please fix (t:ready)", "2026-01-01");
  t1["path"] = "src/a.rs";
  t1["line"] = 10;
  t1["side"] = "RIGHT";
  t1["diff_hunk"] = "@@ -1,6 +1,6 @@\n a\n b\n-c\n+C\n d\n e";
  Json t2 = ForgeFake::github_comment(2, "t2", "bob", "Rename this", "2026-01-02");
  t2["path"] = "src/b.rs";
  t2["original_line"] = 4;
  Json t2_reply = ForgeFake::github_comment(3, "c3", "alice", "Done  (t:ready)\n", "2026-01-03");
  t2_reply["in_reply_to_id"] = 2;
  Json t3 = ForgeFake::github_comment(4, "t3", "bob", "ok (t:done)", "2026-01-04");
  Json t3_reply = ForgeFake::github_comment(5, "c5", "alice", "thanks", "2026-01-05");
  t3_reply["in_reply_to_id"] = 4;
  server.json(listing, Json::array({t1, t2, t2_reply, t3, t3_reply}));
  Json nodes = Json::array({{{"isResolved", true}, {"comments", {{"nodes", {{{"id", "t1"}}}}}}},
                            {{"isResolved", false}, {"comments", {{"nodes", {{{"id", "t2"}}}}}}}});
  server.json("POST /api/graphql", {{"data", {{"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", nodes}}}}}}}}}});
  EXPECT_EQ(answer("get_review_threads", in_worktree()),
            "# PR #42: Add widgets\n\n**3 threads** — 0 open, 1 ready for review, 2 completed\n"
            "\n---\n\n## Thread 1 (id: `t1`) — [COMPLETED] src/a.rs:10\n\n```diff\n-c\n+C\n d\n e\n```\n"
            "\n**bob** (2026-01-01)\nPlease fix (t:ready)\n"
            "\n---\n\n## Thread 2 (id: `t2`) — [READY FOR REVIEW] src/b.rs (outdated)\n"
            "\n**bob** (2026-01-02)\nRename this\n\n**alice** (2026-01-03)\nDone  (t:ready)\n\n"
            "\n---\n\n## Thread 3 (id: `t3`) — [COMPLETED]\n"
            "\n**bob** (2026-01-04)\nok (t:done)\n\n**alice** (2026-01-05)\nthanks\n");
  // One thread-state query per listing, nothing written.
  EXPECT_EQ(fake_forge->writes(), std::vector<std::string>(2, "POST /api/graphql"));
  EXPECT_TRUE(drain().empty());
}

// Replies and the review workflow: the state comes from the forge's listing (the pull request's
// author marks a thread ready), refusals come before any request, one event per success.
TEST_F(ReviewTools, ReplyToThreadMovesItThroughTheWorkflow) {
  using Json = codec::Json;
  auto& server = fake_forge->server();
  const std::string listing = std::string("GET ") + ForgeFake::kGitHub + "/comments";
  Json t2_reply = ForgeFake::github_comment(3, "c3", "alice", "Fixed (t:ready)", "2026-01-03");
  t2_reply["in_reply_to_id"] = 2;
  server.json(listing, Json::array({ForgeFake::github_comment(1, "t1", "bob", "Please fix", "2026-01-01"),
                                    ForgeFake::github_comment(2, "t2", "bob", "Rename this", "2026-01-02"), t2_reply}));
  // One answer serves the thread-state listing and the resolve steps alike.
  Json nodes = Json::array({{{"isResolved", false}, {"comments", {{"nodes", {{{"id", "t1"}}}}}}},
                            {{"isResolved", false}, {"comments", {{"nodes", {{{"id", "t2"}}}}}}}});
  server.json("POST /api/graphql",
              {{"data", {{"node", {{"pullRequestReviewThread", {{"id", "PRRT_9"}}}}},
                         {"repository", {{"pullRequest", {{"reviewThreads", {{"nodes", nodes}}}}}}}}}});
  const std::string reply1 = std::string("POST ") + ForgeFake::kGitHub + "/comments/1/replies";
  const std::string reply2 = std::string("POST ") + ForgeFake::kGitHub + "/comments/2/replies";
  server.json(reply1, ForgeFake::github_comment(10, "c10", "alice", "r", "t"));
  server.json(reply2, ForgeFake::github_comment(11, "c11", "alice", "r", "t"));

  struct Case {
    std::string arguments;
    std::string answer;
    std::vector<std::string> writes;  // the requests other than reads, in order
    std::string reply_body;           // the body the reply carried ("" when none was sent)
  };
  const std::string graphql = "POST /api/graphql";
  const std::vector<Case> cases = {
      {R"("thread_id":"t1","body":"  ")", "Thread t1 reply posted", {reply1}, R"({"body":"  "})"},
      {R"("thread_id":"t1","body":"ok ","status":"ready")", "Thread t1 marked as ready for review",
       {graphql, reply1}, R"x({"body":"ok \n\n(t:ready)"})x"},
      {R"("thread_id":"t1","body":"ok","status":"approved")",
       "failed Invalid transition: open → approved. Allowed: open → ready, ready → open, ready → approved", {graphql},
       ""},
      {R"("thread_id":"tX","body":"ok","status":"open")",
       "failed Invalid transition: open → open. Allowed: open → ready, ready → open, ready → approved", {graphql}, ""},
      {R"("thread_id":"t2","body":"again","status":"open")", "Thread t2 rejected and reopened",
       {graphql, graphql, graphql, reply2}, R"({"body":"again"})"},
      {R"("thread_id":"t2","body":"lgtm","status":"approved")", "Thread t2 approved and resolved",
       {graphql, reply2, graphql, graphql}, R"x({"body":"lgtm\n\n(t:done)"})x"},
      {R"("thread_id":"t1","body":"x","status":"Ready")",
       "failed Invalid status 'Ready'. Allowed values: ready, open, approved", {}, ""},
      {R"("thread_id":"t1","body":" \n","status":"ready")", "failed A comment is required when changing thread status",
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const size_t before = server.exchanges().size();
    const auto writes_before = fake_forge->writes();
    EXPECT_EQ(answer("reply_to_pr_thread", in_worktree(c.arguments)), c.answer);
    const auto writes = fake_forge->writes();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(writes_before.size()), writes.end()),
              c.writes);
    if (!c.reply_body.empty()) {
      const auto& exchanges = server.exchanges();
      std::string sent;
      for (size_t i = before; i < exchanges.size(); ++i)
        if (exchanges[i].target.ends_with("/replies")) sent = exchanges[i].body;
      EXPECT_EQ(sent, c.reply_body);
    }
    if (c.writes.empty()) {
      EXPECT_EQ(server.exchanges().size(), before);
    }
    const bool success = c.answer.starts_with("Thread ");
    EXPECT_EQ(events_named("pr:review_threads_changed").size(), success ? 1u : 0u);
  }

  // A thread listing that fails ends the call before any reply, and announces nothing.
  server.on(listing, {500, {}, ""});
  EXPECT_EQ(answer("reply_to_pr_thread", in_worktree(R"("thread_id":"t1","body":"b","status":"ready")")).substr(0, 40),
            "failed Failed to fetch thread status: Gi");
  EXPECT_TRUE(events_named("pr:review_threads_changed").empty());
  EXPECT_EQ(answer("reply_to_pr_thread", in_worktree(R"("body":"b")")),
            "error -32602 Invalid parameters: missing field `thread_id`");
}

TEST_F(ReviewTools, WhatResolvingTheSessionsPullRequestAnswers) {
  EXPECT_EQ(answer("get_review_threads", in_dir("/nowhere")).substr(0, 12), "error -32603");
  mcp::tool_services(app)->forge = [](state::AppState&, const std::string&) -> std::shared_ptr<forge::ForgeClient> {
    throw Error::forge("No GitHub account");
  };
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "failed Failed to connect to the Git provider: No GitHub account");
  // With no link of its own the project's forge client is resolved: this project has no remote.
  mcp::tool_services(app)->forge = nullptr;
  const std::string real = answer("get_review_threads", in_worktree());
  EXPECT_EQ(real.rfind("failed Failed to connect to the Git provider: ", 0), 0u) << real;
  EXPECT_EQ(real.find("No forge account is connected"), std::string::npos) << real;
  manager->update_session_pr_and_record_if_changed(session_id, std::nullopt, std::nullopt, std::nullopt, "test");
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "This session is not connected to a pull request.");
  manager->close_session(session_id);
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "error -32603 Session not found: " + session_id);
}

struct ListingTracker : FakeIssueTracker {
  issues::IssueListPage page;
  std::vector<std::string> calls;
  issues::IssueListPage list_issues(const std::string& state, bool mine, issues::IssueSort sort,
                                    const std::optional<std::string>& cursor) override {
    calls.push_back(fmt::format("list {} {} {} {}", state, mine, codec::kEnumNames<issues::IssueSort>[size_t(sort)].second,
                                cursor.value_or("-")));
    return page;
  }
  issues::IssueComment add_comment(const std::string& id, const std::string& body) override {
    calls.push_back("comment " + id + " " + body);
    return {"c1", "octocat", body, "t"};
  }
};

TEST_F(ToolsTest, IssueTools) {
  auto tracker = std::make_shared<ListingTracker>();
  use_tracker(tracker);
  issues::IssueInfo open;
  open.id = "12";
  open.title = "Login fails";
  open.state = "open";
  open.updated_at = "2026-02-01";
  open.body_preview = "Steps: click login";
  issues::IssueInfo closed = open;
  closed.id = "9";
  closed.title = "Old crash";
  closed.state = "closed";
  closed.is_closed = true;
  closed.body_preview = std::nullopt;
  tracker->page.issues = {open, closed};
  tracker->page.next_cursor = "c2";
  EXPECT_EQ(answer("list_issues", in_worktree()),
            "# Issues (2)\n\n○ **12** — Login fails\n  State: open | Updated: 2026-02-01\n  Steps: click login\n\n"
            "✔ **9** — Old crash\n  State: closed | Updated: 2026-02-01\n\n_More results available (cursor: c2)_\n");
  EXPECT_EQ(resolved_project, project_id);
  tracker->page = {};
  EXPECT_EQ(answer("list_issues", in_worktree(R"("state":"In Progress","assigned_to_me":true)")), "# Issues (0)\n\n");
  EXPECT_EQ(answer("list_issues", in_worktree(R"("state":null,"assigned_to_me":null)")), "# Issues (0)\n\n");
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"list open false updated_desc -", "list In Progress true updated_desc -",
                                                      "list open false updated_desc -"}));

  // A project directory with no session serves: the tools map to projects.
  EXPECT_EQ(answer("add_issue_comment", in_dir(project_repo / "src", R"("issue_id":"12","body":"**Fixed**")")),
            "Comment added to issue 12 by octocat");
  EXPECT_EQ(tracker->calls.back(), "comment 12 **Fixed**");
  EXPECT_EQ(answer("get_issue_tracker_capabilities", in_worktree()),
            "Issue tracker capabilities:\n- Create: yes\n- Edit: yes\n- Close/Reopen: yes\n- Comment: yes");

  const int resolutions = tracker_resolutions;
  EXPECT_EQ(answer("add_issue_comment", in_worktree(R"("issue_id":12,"body":"b")")),
            "error -32602 Invalid parameters: invalid type: integer `12`, expected a string");
  EXPECT_EQ(answer("add_issue_comment", in_worktree(R"("issue_id":"12")")),
            "error -32602 Invalid parameters: missing field `body`");
  for (const char* tool : {"list_issues", "add_issue_comment", "get_issue_tracker_capabilities"})
    EXPECT_EQ(answer(tool, in_dir("/elsewhere", R"("issue_id":"1","body":"b")")),
              "error -32603 No project found for directory: /elsewhere")
        << tool;
  EXPECT_EQ(tracker_resolutions, resolutions);

  mcp::tool_services(app)->issue_tracker = [](state::AppState&, const std::string&) -> issues::ResolvedIssueTracker {
    throw Error::invalid_operation("No issue tracker configured for this project");
  };
  EXPECT_EQ(answer("list_issues", in_worktree()),
            "failed Failed to connect to issue tracker: Invalid operation: No issue tracker configured for this project");
  auto failing = std::make_shared<FakeIssueTracker>();
  use_tracker(failing);
  EXPECT_EQ(answer("list_issues", in_worktree()), "failed Failed to list issues: Internal error: not faked: list_issues");
  EXPECT_EQ(answer("add_issue_comment", in_worktree(R"("issue_id":"1","body":"b")")),
            "failed Failed to add comment: Internal error: not faked: add_comment");
}

}  // namespace
}  // namespace vornelith::testing

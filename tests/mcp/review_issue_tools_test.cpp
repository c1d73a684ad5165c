// The review tools against a fake forge and the issue tools against a fake tracker, both behind
// the tool services' links, over a live session.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/pr_review_tools.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;
using mcp::ReviewThread;

class ReviewTools : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    manager->update_session_pr_and_record_if_changed(session_id, 42, std::string("https://example.com/pr/42"),
                                                     std::string("open"), "test");
    use_forge(forge);
    drain();
  }
  std::shared_ptr<FakeForge> forge = std::make_shared<FakeForge>();
};

TEST_F(ReviewTools, CreateComment) {
  const std::string changed = fmt::format(R"({{"projectId":"{}","prNumber":42}})", project_id);
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"docs/a.md","line":7,"body":"Why?")")),
            "Issue created on docs/a.md:7");
  EXPECT_EQ(forge->calls, (std::vector<std::string>{"detail 42", "create 42 abc123"}));
  ASSERT_TRUE(forge->created);
  EXPECT_TRUE(forge->created->is_issue);
  EXPECT_EQ(forge->created->side, std::nullopt);
  EXPECT_EQ(events_named("pr:review_threads_changed"), std::vector<std::string>{changed});

  // Informational comments are resolved at once where the forge resolves threads.
  struct Case {
    mcp::ForgeKind kind;
    bool resolves;
  };
  for (auto [kind, resolves] : {Case{mcp::ForgeKind::Github, true}, Case{mcp::ForgeKind::Gitlab, true},
                                Case{mcp::ForgeKind::Bitbucket, false}}) {
    forge->forge_kind = kind;
    forge->calls.clear();
    EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":-3,"body":"fyi","side":"LEFT","is_issue":false)")),
              "Comment created on a.c:-3");
    EXPECT_EQ(forge->calls.back() == "resolve 42 t-new", resolves);
    EXPECT_EQ(forge->created->side, "LEFT");
  }
  // A resolve that fails does not undo the comment.
  forge->forge_kind = mcp::ForgeKind::Github;
  forge->fail_resolve = true;
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"fyi","is_issue":false)")),
            "Comment created on a.c:1");
  EXPECT_EQ(events_named("pr:review_threads_changed").size(), 4u);
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b","is_issue":null)")),
            "Issue created on a.c:1");
  drain();

  forge->calls.clear();
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":12.5,"body":"b")")),
            "error -32602 Invalid parameters: invalid type: floating point `12.5`, expected i64");
  forge->fail_create = true;
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b")")),
            "failed Failed to create comment: GitHub API error: 422 line not in diff");
  forge->fail_detail = true;
  EXPECT_EQ(answer("create_pr_comment", in_worktree(R"("path":"a.c","line":1,"body":"b")")),
            "failed Failed to fetch PR details: GitHub API error: 502 Bad Gateway");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReviewTools, EditComment) {
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("thread_id":"t9","comment_id":"c1","body":"better")")),
            "Comment c1 updated in thread t9");
  EXPECT_EQ(forge->calls, std::vector<std::string>{"edit 42 t9 c1 better"});
  EXPECT_EQ(events_named("pr:review_threads_changed"),
            std::vector<std::string>{fmt::format(R"({{"projectId":"{}","prNumber":42}})", project_id)});
  forge->calls.clear();
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("comment_id":"c1","body":"b")")),
            "error -32602 Invalid parameters: missing field `thread_id`");
  EXPECT_TRUE(forge->calls.empty());
  EXPECT_EQ(forge_resolutions, 1);
  forge->fail_edit = true;
  EXPECT_EQ(answer("edit_pr_comment", in_worktree(R"("thread_id":"t9","comment_id":"c1","body":"b")")),
            "failed Failed to edit comment: GitHub API error: 403 not yours");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReviewTools, ThreadsAsTheAuthorSeesThem) {
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "# PR #42: Add widgets\n\nNo review threads.");
  ReviewThread resolved{"t1", true, "src/a.rs", 10, std::nullopt, "RIGHT", "@@ -1,6 +1,6 @@\n a\n b\n-c\n+C\n d\n e",
                        false, {{"1", "bob", "Please fix (t:ready)", "2026-01-01"}}};
  ReviewThread ready{"t2", false, "src/b.rs", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                     {{"2", "bob", "Rename this", "2026-01-02"}, {"3", "alice", "Done  (t:ready)\n", "2026-01-03"}}};
  ReviewThread done{"t3", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                    {{"4", "bob", "ok (t:done)", "2026-01-04"}, {"5", "alice", "thanks", "2026-01-05"}}};
  forge->threads = {resolved, ready, done};
  EXPECT_EQ(answer("get_review_threads", in_worktree()),
            "# PR #42: Add widgets\n\n**3 threads** — 0 open, 1 ready for review, 2 completed\n"
            "\n---\n\n## Thread 1 (id: `t1`) — [COMPLETED] src/a.rs:10\n\n```diff\n-c\n+C\n d\n e\n```\n"
            "\n**bob** (2026-01-01)\nPlease fix (t:ready)\n"
            "\n---\n\n## Thread 2 (id: `t2`) — [READY FOR REVIEW] src/b.rs (outdated)\n"
            "\n**bob** (2026-01-02)\nRename this\n\n**alice** (2026-01-03)\nDone  (t:ready)\n\n"
            "\n---\n\n## Thread 3 (id: `t3`) — [COMPLETED]\n"
            "\n**bob** (2026-01-04)\nok (t:done)\n\n**alice** (2026-01-05)\nthanks\n");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReviewTools, WhatResolvingTheSessionsPullRequestAnswers) {
  EXPECT_EQ(answer("get_review_threads", in_dir("/nowhere")).substr(0, 12), "error -32603");
  mcp::tool_services(app)->forge = [](state::AppState&, const std::string&) -> std::shared_ptr<mcp::ForgeClient> {
    throw Error::forge("No GitHub account");
  };
  EXPECT_EQ(answer("get_review_threads", in_worktree()), "failed Failed to connect to the Git provider: No GitHub account");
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

// The CI checks tool: the listing text, which commit it asks about, and the build log of one
// check, through the real forge clients against a fake forge on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/check_tools.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using forge::CheckStatus;
using mcp::Json;

TEST(FormatChecks, Texts) {
  struct Case {
    const char* what;
    std::string commit;
    std::vector<CheckStatus> checks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", "0123456789abcdef", {}, "# CI/CD Checks for github (01234567)\n\nNo checks found."},
      {"one neutral, short id",
       "abc",
       {{std::string("1"), "lint", "neutral", std::nullopt, std::nullopt}},
       "# CI/CD Checks for github (abc)\n\n**1 check** — 1 other\n\n➖ **lint** — neutral\n"},
      {"mixed, empty url, empty description",
       "0123456789abcdef",
       {{std::string("1"), "build", "success", std::string("https://ci/1"), std::string("All good")},
        {std::string("2"), "test", "failure", std::string(""), std::string("")},
        {std::nullopt, "deploy", "error", std::nullopt, std::nullopt},
        {std::string("4"), "e2e", "pending", std::nullopt, std::nullopt},
        {std::string("5"), "docs", "skipped", std::nullopt, std::nullopt}},
       "# CI/CD Checks for github (01234567)\n\n**5 checks** — 1 passed, 2 failed, 1 pending, 1 other\n"
       "\n✅ **build** — success ([details](https://ci/1))\n  All good\n"
       "\n❌ **test** — failure ([details]())\n"
       "\n❌ **deploy** — error\n"
       "\n⏳ **e2e** — pending\n"
       "\n➖ **docs** — skipped\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::check_tools::format_checks("github", c.commit, c.checks), c.text) << c.what;
}

class CheckTools : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    use_forge(fake);
  }
  void github_runs(const std::string& sha, const Json& runs) {
    fake->server().json(fmt::format("GET /api/v3/repos/acme/widget/commits/{}/check-runs", sha), {{"check_runs", runs}});
  }
  void link_pr() {
    manager->update_session_pr_and_record_if_changed(session_id, 42, std::string("https://example.com/pr/42"),
                                                     std::string("open"), "test");
  }
  std::shared_ptr<ForgeFake> fake = std::make_shared<ForgeFake>();
};

TEST_F(CheckTools, AskAboutThePullRequestsHeadElseHead) {
  const Json runs = Json::array({{{"id", 7}, {"name", "build"}, {"status", "in_progress"}, {"conclusion", nullptr}},
                                 {{"id", 8}, {"name", "lint"}, {"status", "completed"}, {"conclusion", nullptr}}});
  github_runs(head_of(worktree), runs);
  const std::string head = head_of(worktree);
  EXPECT_EQ(answer("list_checks", in_worktree()),
            fmt::format("# CI/CD Checks for github ({})\n\n**2 checks** — 1 pending, 1 other\n\n⏳ **build** — "
                        "pending\n\n➖ **lint** — neutral\n",
                        head.substr(0, 8)));
  // The pull request's head (abc123 on the fake) wins over HEAD.
  link_pr();
  github_runs("abc123", Json::array({{{"id", 9}, {"name", "pr-only"}, {"status", "completed"}, {"conclusion", "success"}}}));
  EXPECT_EQ(answer("list_checks", in_worktree()),
            "# CI/CD Checks for github (abc123)\n\n**1 check** — 1 passed\n\n✅ **pr-only** — success\n");
}

TEST_F(CheckTools, AnUnbornHeadHasNoCommit) {
  git_ok(worktree, {"symbolic-ref", "HEAD", "refs/heads/never-born"});
  EXPECT_EQ(answer("list_checks", in_worktree()), "failed Could not determine HEAD commit SHA.");
}

TEST_F(CheckTools, BuildLogs) {
  link_pr();
  github_runs("abc123", Json::array({{{"id", 7}, {"name", "build"}, {"status", "completed"}, {"conclusion", "failure"}},
                                     {{"id", 8}, {"name", "build"}, {"status", "completed"}, {"conclusion", "success"}},
                                     {{"id", 9}, {"name", "Lint"}, {"status", "completed"}, {"conclusion", "success"}}}));
  std::string log;
  for (int i = 1; i <= 250; ++i) log += fmt::format("line {}\n", i);
  fake->server().on("GET /api/v3/repos/acme/widget/actions/jobs/7/logs", {200, {}, log});
  const std::string text = answer("list_checks", in_worktree(R"("name":"build")"));
  // The first check of that name; the cut log's last line runs straight into the fence.
  ASSERT_TRUE(text.starts_with("# Build log for: build\n**Status:** failure\n\n```\n")) << text;
  EXPECT_NE(text.find("200 of 250"), std::string::npos) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("line 250```")) << text.substr(text.size() - 40);
  EXPECT_EQ(text.find("line 50\n"), std::string::npos);
  // Letter case matters.
  EXPECT_EQ(answer("list_checks", in_worktree(R"("name":"lint")")),
            "failed No check named 'lint' found. Available checks: build, build, Lint");
}

TEST_F(CheckTools, BitbucketChecksPointAtTheirPage) {
  link_pr();
  use_forge(fake, forge::ForgeType::Bitbucket);
  fake->server().json("GET /2.0/repositories/acme/widget/commit/abc123/statuses",
                      {{"values", Json::array({{{"name", "pipe"}, {"state", "STOPPED"}, {"url", "https://bb/p/1"}},
                                               {{"name", "bare"}, {"state", "SUCCESSFUL"}}})}});
  EXPECT_EQ(answer("list_checks", in_worktree()),
            "# CI/CD Checks for bitbucket (abc123)\n\n**2 checks** — 1 passed, 1 failed\n\n❌ **pipe** — error "
            "([details](https://bb/p/1))\n\n✅ **bare** — success\n");
  EXPECT_EQ(answer("list_checks", in_worktree(R"("name":"pipe")")),
            "Build logs are not directly available for 'pipe' on this Git provider. View it at: https://bb/p/1");
  EXPECT_EQ(answer("list_checks", in_worktree(R"("name":"bare")")),
            "Build logs are not directly available for 'bare' on this Git provider.");
}

TEST_F(CheckTools, GitLabWithoutAPipelineHasNoChecks) {
  link_pr();
  use_forge(fake, forge::ForgeType::GitLab);
  fake->server().json("GET /api/v4/projects/acme%2Fwidget/pipelines", Json::array());
  EXPECT_EQ(answer("list_checks", in_worktree()), "# CI/CD Checks for gitlab (abc123)\n\nNo checks found.");
  // The pull request's detail, then one listing: no jobs request.
  auto routes = fake->server().routes();
  EXPECT_EQ(routes.back(), "GET /api/v4/projects/acme%2Fwidget/pipelines");
}

}  // namespace
}  // namespace vornelith::testing

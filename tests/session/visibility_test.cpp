// Which sessions the list shows and how it marks them: store records, closed and quarantined.

#include <gtest/gtest.h>

#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "lifecycle_fixture.hpp"
#include "ruzorivuv/session_create.hpp"
#include "session/session_visibility.hpp"

namespace vornelith::testing {
namespace {

namespace vis = session::session_visibility;

class VisibilityTest : public LifecycleTest {
 protected:
  session::SessionInfo session_on(const std::string& id, const std::string& project_id,
                                  const std::optional<std::string>& branch, std::optional<int64_t> pr = {}) {
    session::SessionInfo s;
    s.id = id;
    s.project_id = project_id;
    s.branch_name = branch;
    s.pr_number = pr;
    return s;
  }
};

TEST_F(VisibilityTest, ClosedWhenAPublishedOrPullRequestBranchIsGone) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  add_row("s-pr", project, "claude-code");
  add_row("s-pub", project, "claude-code");
  add_row("s-never", project, "claude-code");
  db::set_session_last_published_checkpoint_id(db, "s-pub", std::string(40, 'a'));

  const auto pr = session_on("s-pr", project, "feature/gone", 7);
  const auto published = session_on("s-pub", project, "feature/gone");
  const auto never = session_on("s-never", project, "feature/gone");
  EXPECT_TRUE(vis::compute_session_closed(app, pr));
  EXPECT_TRUE(vis::compute_session_closed(app, published));
  EXPECT_FALSE(vis::compute_session_closed(app, never));
  EXPECT_FALSE(vis::compute_session_closed(app, session_on("s-pr", project, std::nullopt, 7)));
  EXPECT_FALSE(vis::compute_session_closed(app, session_on("s-pr", project, "", 7)));

  // Fetched again (a remote-tracking branch alone is enough): no longer closed.
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/gone", "HEAD"});
  EXPECT_FALSE(vis::compute_session_closed(app, pr));
  git_ok(repo, {"update-ref", "-d", "refs/remotes/origin/feature/gone"});
  git_ok(repo, {"branch", "feature/gone"});
  EXPECT_FALSE(vis::compute_session_closed(app, published));
  git_ok(repo, {"branch", "-D", "feature/gone"});

  // The manager's own check is the same rule.
  manager->insert_session(pr);
  EXPECT_TRUE(manager->is_session_closed("s-pr"));

  // Merge mode closes nothing; a repository that cannot be opened closes every published one.
  fs_write(repo / ".vorn/project.yaml", "git:\n  integration_mode: merge\n");
  EXPECT_FALSE(vis::compute_session_closed(app, pr));
  const auto nowhere = add_project(root / "missing");
  EXPECT_TRUE(vis::compute_session_closed(app, session_on("s-pr", nowhere, "feature/gone", 7)));

  // Without a database nothing is closed.
  state::AppState bare_app;
  EXPECT_FALSE(vis::compute_session_closed(bare_app, pr));
}

TEST_F(VisibilityTest, QuarantinedOnTheDevelopmentOrProductionBranch) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  git_ok(repo, {"branch", "release"});
  struct Case {
    std::optional<std::string> branch;
    bool quarantined;
  };
  // No production branch: only the development branch.
  for (const auto& c : std::vector<Case>{{"main", true}, {"release", false}, {"feature/x", false}, {{}, false}}) {
    EXPECT_EQ(vis::compute_session_quarantined(app, session_on("s", project, c.branch)), c.quarantined)
        << c.branch.value_or("(none)");
  }
  fs_write(repo / ".vorn/project.yaml", "git:\n  development_branch: main\n  production_branch: release\n");
  for (const auto& c : std::vector<Case>{{"main", true}, {"release", true}, {"feature/x", false}}) {
    EXPECT_EQ(vis::compute_session_quarantined(app, session_on("s", project, c.branch)), c.quarantined)
        << *c.branch;
  }
  EXPECT_FALSE(vis::compute_session_quarantined(app, session_on("s", "no-such-project", "main")));
}

TEST_F(VisibilityTest, TheListContextLooksEachBranchUpOncePerCall) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  fs_write(repo / ".vorn/project.yaml", "git:\n  development_branch: main\n  production_branch: release\n");
  auto context = vis::build_project_context(db, project);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->protected_branches, (std::set<std::string>{"main", "release"}));
  EXPECT_FALSE(context->merge_mode);
  EXPECT_FALSE(vis::build_project_context(db, "no-such-project"));

  git_ok(repo, {"branch", "feature/shared"});
  const auto first = session_on("a", project, "feature/shared", 1);
  const auto second = session_on("b", project, "feature/shared", 2);
  EXPECT_FALSE(vis::compute_session_closed_from_context(first, std::nullopt, *context));
  // The branch goes after the first look: the second session still gets the call's answer.
  git_ok(repo, {"branch", "-D", "feature/shared"});
  EXPECT_FALSE(vis::compute_session_closed_from_context(second, std::nullopt, *context));
  EXPECT_EQ(context->branch_exists.size(), 1u);
  // A fresh call sees it gone; published sessions count as well as pull requests.
  auto fresh = vis::build_project_context(db, project);
  EXPECT_TRUE(vis::compute_session_closed_from_context(session_on("c", project, "feature/shared"),
                                                       std::string(40, 'b'), *fresh));
  EXPECT_FALSE(vis::compute_session_closed_from_context(session_on("d", project, "feature/shared"), std::nullopt,
                                                        *fresh));
  fresh->merge_mode = true;
  EXPECT_FALSE(vis::compute_session_closed_from_context(first, std::nullopt, *fresh));
}

TEST_F(VisibilityTest, TheContextTimingLineFrom250Milliseconds) {
  const auto repo = make_repo("app");
  const auto project = add_project(repo);
  for (int last : {249, 250}) {
    // Readings before the project, after it, after the branches and after the configuration.
    std::vector<int> readings{0, 100, 200, last};
    size_t next = 0;
    auto clock = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(readings[std::min(next++, size_t{3})]));
    };
    LogCapture logs;
    ASSERT_TRUE(vis::build_project_context(db, project, clock));
    EXPECT_EQ(logs.contains(fmt::format("session list context[{}]: db=100ms resolve_branches=100ms config={}ms",
                                        project, last - 200)),
              last == 250);
  }
}

TEST_F(VisibilityTest, StoreRecordsAreListedOncePerProjectAndFoundByShortId) {
  make_repo("app");
  const auto store = make_store("app");
  const auto with_store = add_project(root / "app", "Widget", false, "https://example.com/acme/widget.git");
  const auto without_url = add_project(root / "app", "Local");
  const std::string uuid = "5f0c6a1e-0000-4000-8000-000000000001";
  ruzorivuv::session_create::CreateInputs inputs;
  inputs.session_id = uuid;
  inputs.agent_type = "codex";
  inputs.base_branch = "main";
  const auto sid = ruzorivuv::session_create::mirror_session(store, inputs).short_sid;
  EXPECT_EQ(sid, short_sid_for_session_id(uuid));

  vis::MetaCache cache;
  auto found = vis::resolve_session_meta(session_on(uuid, with_store, {}), cache, &db);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->agent_type, "codex");
  EXPECT_TRUE(vis::resolve_session_meta(session_on(sid, with_store, {}), cache, &db));  // a short id as the id
  EXPECT_FALSE(vis::resolve_session_meta(session_on("6a1d7b2f-0000-4000-8000-000000000002", with_store, {}), cache,
                                         &db));
  // The listing is not read again within the call.
  std::filesystem::remove_all(store);
  EXPECT_TRUE(vis::resolve_session_meta(session_on(uuid, with_store, {}), cache, &db));
  vis::MetaCache fresh;
  EXPECT_FALSE(vis::resolve_session_meta(session_on(uuid, with_store, {}), fresh, &db));
  EXPECT_FALSE(vis::resolve_session_meta(session_on(uuid, without_url, {}), cache, &db));
  EXPECT_FALSE(vis::resolve_session_meta(session_on(uuid, with_store, {}), fresh, nullptr));
}

}  // namespace
}  // namespace vornelith::testing

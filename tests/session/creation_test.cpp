// Branch strategies and names, plain creation and pull-request sessions.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "common/error.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "manager_fixture.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/branch_launch.hpp"
#include "session/helpers.hpp"

namespace vornelith::testing {
namespace {

namespace bl = session::branch_launch;

// Only Error is caught, so an exception of another type leaves the lambda and fails the test by
// itself. When nothing is thrown the placeholder comes back, so a comparison with an expected
// refusal fails visibly instead of passing.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.display();
  }
  return "(no error)";
}

// The project, store and git helpers, along with manager, db and root, are inherited; this class
// adds only what its tests and PullRequestTest share.
class CreationTest : public ManagerTest {
 protected:
  // The file lands in the working tree and is not committed. A test that needs the settings in git
  // history must add, commit and push them itself.
  void write_config(const std::filesystem::path& repo, const std::string& yaml) {
    fs_write(repo / ".vorn/project.yaml", yaml);
  }
  // The environment id is built from the project id, so a request fits only the project it was
  // made for. Tests that need a bad field change it on the returned copy.
  session::CreateSessionRequest plain(const std::string& project_id) {
    session::CreateSessionRequest r;
    r.agent_config_id = "cfg-gemini";
    r.environment_id = "env-" + project_id;
    return r;
  }
};

TEST_F(CreationTest, StrategiesBasesAndNames) {
  const auto repo = make_repo("app");
  // With no strategy named and no project file written, resolution falls back to "feature", whose
  // base is the repository's main branch.
  auto feature = bl::resolve_launch_strategy(repo, std::nullopt);
  EXPECT_EQ(feature.strategy_name, "feature");
  EXPECT_EQ(bl::resolve_strategy_base_ref(repo, feature.profile, {}), "main");
  // No launch facts are given, so only the prefix is fixed; the rest of the name is left open
  // here.
  EXPECT_TRUE(bl::generate_session_branch(repo, "feature", feature.profile, {}, {}).starts_with("feature/"));
  EXPECT_EQ(error_text([&] { bl::resolve_launch_strategy(repo, "spike"); }),
            "Invalid operation: Unknown branch strategy 'spike'.");

  // Names from launch facts, and their collisions with local, remote and reserved names.
  project_config::BranchStrategy fix{"Fix", "fix/", project_config::BranchStrategyBase::Development, std::nullopt};
  // The first input wins over the second and keeps its upper case. The prefix comes from the
  // profile, so neither the label "Fix" nor the strategy name "bugfix" shows up in the branch.
  EXPECT_EQ(bl::generate_session_branch(repo, "bugfix", fix, {"ENG-42", "Add Dark Mode!"}, {}), "fix/ENG-42");
  // An empty first input counts as absent. The second one is then turned into a slug: lower case,
  // spaces to hyphens, the exclamation mark dropped.
  EXPECT_EQ(bl::generate_session_branch(repo, "bugfix", fix, {"", "Add Dark Mode!"}, {}), "fix/add-dark-mode");
  project_config::BranchStrategy release{std::nullopt, "release/{version}-", std::nullopt, std::nullopt};
  // The first input is used twice: it replaces {version}, giving the prefix "release/ENG-42-", and
  // is then appended as the name itself.
  EXPECT_EQ(bl::generate_session_branch(repo, "release", release, {"ENG-42"}, {}), "release/ENG-42-ENG-42");
  bl::BranchNameInputs topic{std::nullopt, std::nullopt, "topic/amber-beacon"};
  // The third input is an existing branch, and it serves as the base even though the profile is
  // empty.
  EXPECT_EQ(bl::resolve_strategy_base_ref(repo, {}, topic), "topic/amber-beacon");
  git_ok(repo, {"branch", "feature/amber-beacon"});
  // Writing the ref directly makes a remote-tracking branch without a push or fetch, which is
  // enough for the name to count as taken.
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/amber-beacon-2", "HEAD"});
  // The topic's own prefix is replaced by the strategy's, giving feature/amber-beacon. That is
  // taken locally and -2 is taken on origin, so counting goes on to -3.
  EXPECT_EQ(bl::generate_session_branch(repo, "feature", feature.profile, topic, {}), "feature/amber-beacon-3");
  // A name in the reserved set blocks just as a real ref does, though no branch called
  // feature/amber-beacon-3 exists.
  EXPECT_EQ(bl::generate_session_branch(repo, "feature", feature.profile, topic, {"feature/amber-beacon-3"}),
            "feature/amber-beacon-4");
  project_config::BranchStrategy bare_spike;
  // A profile without a prefix uses the strategy name in its place, hence "spike/".
  EXPECT_EQ(bl::generate_session_branch(repo, "spike", bare_spike, topic, {}), "spike/amber-beacon");

  EXPECT_EQ(bl::sanitize_branch_segment("a//b"), "a-b");
  // A segment made up only of hyphens, spaces and accented letters sanitizes to the empty string,
  // so callers must be ready for an empty result.
  EXPECT_EQ(bl::sanitize_branch_segment("--\u00e9\u00e9 -"), "");
  bl::ReservedNames reserved;
  // The blank name is skipped. The first deleted-style name is reserved as what follows its
  // number, feature/x, while the one with nothing after the number is kept whole.
  for (auto name : {"  ", "vornelith/deleted/1/feature/x", "vornelith/deleted/1"}) bl::reserve_session_branch_name(reserved, name);
  EXPECT_EQ(reserved, (bl::ReservedNames{"feature/x", "vornelith/deleted/1"}));
}

TEST_F(CreationTest, StrategyRefusalsIncludingValuesGitWouldMisread) {
  const auto repo = make_repo("app");
  write_config(repo,
               "git:\n"
               "  branch_strategies:\n"
               "    default: feature\n"
               "    profiles:\n"
               "      prod: {branch_prefix: p/, base: production}\n"
               "      pinned: {branch_prefix: x/, base: explicit}\n"
               "      option: {branch_prefix: x/, base: explicit, base_ref: \"--upload-pack=x\"}\n"
               "      dotted: {branch_prefix: a..b/, base: development}\n");
  // Both steps run inside one call, so a refusal counts whether it comes from resolving the
  // strategy or from working out its base.
  const auto refusal = [&](const std::string& name) {
    return error_text([&] {
      auto s = bl::resolve_launch_strategy(repo, name);
      bl::resolve_strategy_base_ref(repo, s.profile, {});
    });
  };
  EXPECT_EQ(refusal("prod"),
            "Invalid operation: This branch strategy requires a production branch, but the project does not have one "
            "configured or detected.");
  EXPECT_EQ(refusal("pinned"), "Invalid operation: Branch strategy requires an explicit base_ref but none is configured.");
  // A base_ref starting with a dash could be taken by git as an option instead of a revision. Only
  // the part naming the field and its value is compared, and the full text is printed on failure.
  EXPECT_NE(refusal("option").find("base_ref '--upload-pack=x'"), std::string::npos) << refusal("option");
  // Two dots are git's range syntax and are not allowed in a ref name, so the prefix is refused
  // although its base is valid.
  EXPECT_NE(refusal("dotted").find("branch_prefix 'a..b/'"), std::string::npos) << refusal("dotted");
}

TEST_F(CreationTest, PlainCreationRefusalsStoreNothing) {
  const auto not_repo = root / "plain-dir";
  std::filesystem::create_directories(not_repo);
  const auto p1 = add_project(not_repo);
  EXPECT_EQ(error_text([&] { manager->create_session(plain(p1)); }), "Invalid operation: Sessions require a git repository.");
  // An empty repository whose first commit cannot be made: a folder holds its branch's place.
  const auto empty = root / "empty";
  std::filesystem::create_directories(empty);
  git_ok(empty, {"init", "-q", "-b", "main"});
  // Git keeps a loose branch as a file at this path, so a directory there blocks it. The file
  // inside matters, because git clears empty directories out of a ref's way.
  fs_write(empty / ".git/refs/heads/main/in-the-way", "not a ref\n");
  const auto p2 = add_project(empty);
  EXPECT_EQ(error_text([&] { manager->create_session(plain(p2)); }),
            "Invalid operation: Project repository has no commits and could not be initialized. Reconnect the "
            "project's hosting account and try again.");
  // This project has a usable repository, so the unknown agent config is what triggers the
  // refusal.
  const auto p3 = add_project(make_repo("app"));
  auto unknown = plain(p3);
  unknown.agent_config_id = "cfg-missing";
  EXPECT_EQ(error_text([&] { manager->create_session(unknown); }),
            "Invalid operation: Agent config 'cfg-missing' is not available. Reload the agent and try again.");
  EXPECT_TRUE(manager->list_sessions().empty());
  // The table is counted as well as the manager's list, so a row left behind by any of the three
  // refusals would be noticed.
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 0);
}

TEST_F(CreationTest, AnEmptyRepositoryGetsItsFirstCommitWhenASessionIsCreated) {
  // Added after start-up, so the start-up pass never saw it.
  const auto empty = root / "fresh";
  std::filesystem::create_directories(empty);
  git_ok(empty, {"init", "-q", "-b", "main"});
  const auto project = add_project(empty);
  // Without an origin no session store can be made: refused, though the first commit is made.
  EXPECT_EQ(error_text([&] { manager->create_session(plain(project)); }),
            "Invalid operation: The project's repository has no origin remote yet, so its session store cannot be "
            "made. Add one (git remote add origin <url>) and try again.");
  EXPECT_TRUE(manager->list_sessions().empty());
  // This test never creates a repository at that path; having an origin configured is enough for
  // the session to be created.
  git_ok(empty, {"remote", "add", "origin", (root / "fresh-origin.git").string()});
  const auto session = manager->create_session(plain(project));
  EXPECT_TRUE(manager->get_session(session.id));
  // The whole log of main is compared, so this also shows that the second attempt added no further
  // commit to the one made during the refused attempt.
  EXPECT_EQ(git_ok(empty, {"log", "--format=%s", "main"}), "Initial commit");
}

TEST_F(CreationTest, AStoreIsMadeForAFolderThatGainedAnOriginAfterItsRegistration) {
  // Registered without a clone URL; the repository has work of its own and no origin yet.
  const auto folder = root / "later";
  std::filesystem::create_directories(folder);
  git_ok(folder, {"init", "-q", "-b", "main"});
  // The identity is set in the repository itself, so the commit below does not depend on the
  // machine's git configuration.
  git_ok(folder, {"config", "user.name", "T"});
  git_ok(folder, {"config", "user.email", "t@example.com"});
  commit_file(folder, "mine.txt", "mine\n");
  const auto project = add_project(folder);
  session::BranchSessionLaunch launch;
  // The caller picks the session id here. The same launch is sent again after the refusal, so a
  // refused attempt must not leave this id occupied.
  launch.session_id = "launch-1";
  launch.agent_config_id = "cfg-gemini";
  launch.environment_id = "env-" + project;
  launch.project_id = project;
  launch.branch_name = "topic";
  const std::string refused = error_text([&] { manager->create_session_for_branch(launch); });
  EXPECT_NE(refused.find("has no origin remote yet"), std::string::npos) << refused;

  // Once it has one, from which the store's place is known, the store is made from the folder.
  const std::string url = "https://example.com/acme/widget.git";
  git_ok(folder, {"remote", "add", "origin", url});
  // The store's place follows from the URL's path: acme/widget.git becomes repos/acme/widget,
  // without the .git ending.
  const auto store = ruzorivuv::repo_path::vornelith_home() / "repos/acme/widget";
  // Checked first, so that the store found afterwards is known to come from the call below.
  ASSERT_FALSE(std::filesystem::exists(store));
  manager->create_session_for_branch(launch);
  EXPECT_EQ(git_ok(store, {"rev-parse", "--is-bare-repository"}), "true");
  // Equal commit ids show that the store holds the folder's own work.
  EXPECT_EQ(git_ok(store, {"rev-parse", "main"}), git_ok(folder, {"rev-parse", "main"}));
  EXPECT_EQ(git_ok(store, {"config", "remote.origin.url"}), url);
  // The project was registered without a clone URL; by now its row holds the origin's address.
  EXPECT_EQ(db::get_project(db, project).clone_url, std::optional<std::string>(url));
}

TEST_F(CreationTest, ConcurrentCreationsInOneProjectGetDifferentBranches) {
  const auto repo = make_repo("app");
  write_config(repo, "web_app: true\n");
  const auto project = add_project(repo);
  // The lambdas capture project by reference. This vector is declared after it and so destroyed
  // first, and a std::async future waits in its destructor, so an early exit from an ASSERT below
  // cannot leave a thread using a dead string. Keep this order.
  std::vector<std::future<session::SessionInfo>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return manager->create_session(plain(project)); }));
  }
  // A set drops duplicates, so a size of four at the end means that no two sessions share a
  // branch.
  std::set<std::string> branches;
  for (auto& r : runs) {
    auto s = r.get();
    ASSERT_TRUE(s.branch_name);
    branches.insert(*s.branch_name);
    EXPECT_EQ(s.base_branch, "main");
    EXPECT_TRUE(s.assigned_port);  // the project file's web_app wins over the row
  }
  EXPECT_EQ(branches.size(), 4u);
  EXPECT_EQ(db.query_value<int64_t>("SELECT web_app FROM projects WHERE id = ?1", project), 1);
  // Any of the four sessions will do, since main does not move during the test and all of them
  // start from it.
  const auto state = db::get_session_transactional_state(db, manager->list_sessions()[0].id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->upstream_base_tip_oid, git_ok(repo, {"rev-parse", "main"}));
}

// Sets up a project with a pull-request head that was pushed to origin, plus its bare store held
// open so that tests can write session records into it directly.
class PullRequestTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    repo = make_repo("app");
    git_ok(repo, {"checkout", "-q", "-b", "feature/pr"});
    commit_file(repo, "src.txt", "change\n");
    git_ok(repo, {"push", "-q", "origin", "feature/pr"});
    // Git refuses to delete the branch that is checked out, so main comes first. After the delete
    // the head has no local branch in the checkout, only the one pushed to origin.
    git_ok(repo, {"checkout", "-q", "main"});
    git_ok(repo, {"branch", "-q", "-D", "feature/pr"});
    const std::string url = "https://example.com/acme/widget.git";
    project = add_project(repo, "Widget", false, url);
    bare = make_store("app");
    // libgit2 must be initialized before any other call into it, including the open below.
    environment::git2_init();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open_bare(&raw, bare.c_str()), 0);
    // Ownership passes to the smart pointer only once the open has succeeded; the ASSERT above
    // ends the setup otherwise.
    bare_repo = environment::RepoPtr(raw);
  }
  // Only the head varies between tests; the base, state and number 7 stay fixed, and the number
  // matches the one in the URL.
  session::PullRequestLaunch launch(const std::string& head = "feature/pr") {
    return {project, head, "main", "https://example.com/acme/widget/pull/7", "open", 7};
  }
  std::filesystem::path repo, bare;
  environment::RepoPtr bare_repo;
  std::string project;
};

TEST_F(PullRequestTest, ProtectedHeadIsRefusedBeforeAnyWrite) {
  EXPECT_EQ(error_text([&] { manager->create_session_for_pr(plain(project), launch("main")); }),
            "Invalid operation: Cannot use 'main' as a session branch \u2014 it is the development branch. Sessions "
            "must use feature branches.");
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 0);
  // The parent folder of all session worktrees is still missing, so the refusal came before any
  // checkout was begun.
  EXPECT_FALSE(std::filesystem::exists(ruzorivuv::repo_path::vornelith_home() / "w"));
}

TEST_F(PullRequestTest, HeadGoneFromTheRemoteGivesTheEnvironmentalText) {
  try {
    manager->create_session_for_pr(plain(project), launch("feature/gone"));
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Environmental);
    EXPECT_EQ(e.display(),
              "This pull request's branch \"feature/gone\" could not be found on the remote. It may have been merged, "
              "renamed, or deleted, or the remote may be temporarily unreachable. Refresh the pull request list, then "
              "reopen it from the picker.");
  }
  EXPECT_TRUE(manager->list_sessions().empty());
}

TEST_F(PullRequestTest, ReviewWorktreeIsRefreshedOnlyWhileTheStoreHasNoRecord) {
  const auto session = manager->create_session_for_pr(plain(project), launch());
  // Part of the creation may still be running in the background, so the worktree is not touched
  // until that has finished.
  manager->wait_for_background_tasks();
  const auto worktree = ruzorivuv::repo_path::vornelith_home() / "w" / short_sid_for_session_id(session.id);
  // A review of this device: materialized again (forced to the head, so a stray file goes).
  fs_write(worktree / "stray.txt", "x");
  // A returned path means the worktree was rebuilt; nullopt, as further down, means it was left
  // alone.
  EXPECT_EQ(manager->refresh_pr_review_worktree_if_needed(session.id), worktree);
  EXPECT_TRUE(std::filesystem::exists(worktree / "src.txt"));
  EXPECT_FALSE(std::filesystem::exists(worktree / "stray.txt"));

  // With its record in the project's store (never in the checkout) the session is the store's:
  // nothing is replaced.
  ruzorivuv::SessionMeta meta;
  meta.short_sid = short_sid_for_session_id(session.id);
  meta.session_id = session.id;
  meta.agent_type = "gemini-cli";
  meta.source = "pr:7";
  ruzorivuv::session_meta::write_to_repo(bare_repo.get(), meta.short_sid, meta, "test");
  fs_write(worktree / "stray.txt", "x");
  EXPECT_EQ(manager->refresh_pr_review_worktree_if_needed(session.id), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(worktree / "stray.txt"));

  // A record that cannot be read stops the start.
  meta.schema_version = 99;
  // This overwrites the record under the same short id, now with a schema version the reader does
  // not accept.
  ruzorivuv::session_meta::write_to_repo(bare_repo.get(), meta.short_sid, meta, "test");
  try {
    manager->refresh_pr_review_worktree_if_needed(session.id);
    FAIL() << "unreadable record accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    // Searching backwards from position 0 makes this a prefix test, so the reason after the colon
    // may vary.
    EXPECT_EQ(e.message().rfind("PR review session metadata check failed for " + meta.short_sid + ": ", 0), 0u)
        << e.message();
  }
  // An unknown session id is no error; there is simply nothing to refresh.
  EXPECT_EQ(manager->refresh_pr_review_worktree_if_needed("unknown"), std::nullopt);
}

TEST_F(PullRequestTest, LocalOnlySessionIsReusedWithoutSetupAndAMirroredOneIsNot) {
  // The init command leaves a marker file in the worktree it runs in, which makes a setup run
  // visible.
  write_config(repo, "commands:\n  - {name: mark, command: \"touch ran-init\", type: init}\n");
  git_ok(repo, {"add", "."});
  git_ok(repo, {"commit", "-q", "-m", "config"});
  git_ok(repo, {"push", "-q", "origin", "main"});
  const auto first = manager->create_session_for_pr(plain(project), launch());
  manager->wait_for_background_tasks();
  const auto worktree = ruzorivuv::repo_path::vornelith_home() / "w" / short_sid_for_session_id(first.id);
  EXPECT_EQ(first.pr_number, 7);
  EXPECT_EQ(first.branch_name, "feature/pr");
  EXPECT_TRUE(std::filesystem::exists(worktree / "src.txt"));

  // With the marker gone, one found later could only come from the second call.
  std::filesystem::remove(worktree / "ran-init");
  const auto again = manager->create_session_for_pr(plain(project), launch());
  // Without this wait, a setup still running in the background could create the marker after the
  // check and go unnoticed.
  manager->wait_for_background_tasks();
  EXPECT_EQ(again.id, first.id);
  EXPECT_FALSE(std::filesystem::exists(worktree / "ran-init"));  // reuse runs no setup

  // Once the session has a record in the store it is attached through the store, not reused.
  ruzorivuv::SessionMeta meta;
  meta.short_sid = short_sid_for_session_id(first.id);
  meta.session_id = first.id;
  meta.agent_type = "gemini-cli";
  meta.source = "pr:7";
  ruzorivuv::session_meta::write_to_repo(bare_repo.get(), meta.short_sid, meta, "test");
  const auto third = manager->create_session_for_pr(plain(project), launch());
  manager->wait_for_background_tasks();
  EXPECT_NE(third.id, first.id);
  // Two in total: the second call reused the first session, and only the third added one.
  EXPECT_EQ(manager->list_sessions().size(), 2u);
}

}  // namespace
}  // namespace vornelith::testing

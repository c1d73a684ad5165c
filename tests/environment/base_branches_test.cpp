// Base branches as mirrors of origin: hidden base refs, normalising managed branches,
// fast-forwarding, the sync checks, and guessing the development and production branches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/git_service.hpp"
#include "git_write_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::environment {
namespace {

using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::git_status_of;
using ::testing::StartsWith;

// work: main checked out; origin has main, develop, release. Helpers move origin's branches
// from a second clone and fetch them into work.
class BaseBranchesTest : public testing::GitWriteTest {
 protected:
  // develop and release are pushed at main's commit, so every test starts with the branches level
  // on origin. The work clone has no local develop or release yet; a test that needs one creates
  // it.
  void SetUp() override {
    make_remote_and_clone();
    git(work_, {"push", "-q", "origin", "main:develop", "main:release"});
    other_ = path("other");
    git(dir_.path(), {"clone", "-q", remote_.string(), other_.string()});
    git(work_, {"fetch", "-q", "origin"});
  }
  // Commits in the second clone, so work's local branch stays put and only its origin/ ref moves,
  // by the fetch at the end. Returns that ref's new tip.
  std::string advance_origin(const std::string& branch, int commits = 1) {
    git(other_, {"fetch", "-q", "origin"});
    // -B sets the clone's own branch to origin's tip again, so the push is a fast-forward even
    // when work pushed the branch in the meantime. The fetch before it makes a branch that work
    // has just created known here.
    git(other_, {"checkout", "-q", "-B", branch, "origin/" + branch});
    // The counter gives each commit new content; writing the same bytes again would leave nothing
    // to commit.
    for (int i = 0; i < commits; ++i) commit_file(other_, branch + ".txt", std::to_string(++counter_));
    git(other_, {"push", "-q", "origin", branch});
    git(work_, {"fetch", "-q", "origin"});
    return git(work_, {"rev-parse", "origin/" + branch});
  }
  // A local commit on a branch that is not checked out.
  std::string local_commit(const std::string& branch) {
    git(work_, {"checkout", "-q", branch});
    auto id = commit_file(work_, "local-" + branch + ".txt", std::to_string(++counter_));
    // Going back to main matters: a branch left checked out is one the syncing calls refuse to
    // move, and a linked worktree could not take it.
    git(work_, {"checkout", "-q", "main"});
    return id;
  }
  std::string rev(const std::string& r) { return git(work_, {"rev-parse", r}); }
  // Asks for git's exit status, so a missing ref is an answer here and not a failed command.
  bool exists(const std::string& r) { return git_status_of(work_, {"rev-parse", "--verify", "-q", r}).first == 0; }
  // Opened anew at each call, so no service outlives the git commands a test runs between two
  // calls.
  GitService svc() { return GitService::open(work_.string()); }

  std::filesystem::path other_;
  int counter_ = 0;
};

TEST_F(BaseBranchesTest, HiddenRefsFollowOriginElseTheLocalBranch) {
  git(work_, {"branch", "local-only"});
  // The empty and the unknown name are passed over and the repeated develop is written once, in
  // the order given. develop exists only on origin here, local-only only in work, which covers
  // both sources.
  auto written = svc().sync_hidden_base_refs({"develop", "", "local-only", "develop", "missing"});
  EXPECT_EQ(written, (std::vector<std::string>{"refs/vornelith/base/develop", "refs/vornelith/base/local-only"}));
  EXPECT_EQ(rev("refs/vornelith/base/develop"), rev("origin/develop"));
  EXPECT_EQ(rev("refs/vornelith/base/local-only"), rev("local-only"));
  EXPECT_FALSE(exists("refs/vornelith/base/missing"));
}

TEST_F(BaseBranchesTest, NormalizeResetsBasesNotCheckedOutAndLeavesTheCheckedOutOne) {
  git(work_, {"branch", "develop", "origin/develop"});
  local_commit("develop");                         // develop: a local commit origin lacks
  auto origin_develop = advance_origin("develop");  // ... and origin moved on too
  // With the next line main has diverged as well: a reset would lose this commit, so its staying
  // shows that the checkout protects the branch.
  auto main_local = commit_file(work_, "main-local.txt", "m");  // main is checked out here
  advance_origin("main");
  git(work_, {"branch", "only-here"});

  svc().normalize_managed_base_branches({"develop", "main", "", "develop", "release", "only-here"});
  EXPECT_EQ(rev("develop"), origin_develop);
  EXPECT_EQ(git(work_, {"reflog", "-1", "--format=%gs", "develop"}), "force-sync develop to origin/develop");
  EXPECT_EQ(rev("main"), main_local);  // checked out: never moved
  // A missing base is created from origin, without upstream configuration.
  EXPECT_EQ(rev("release"), rev("origin/release"));
  // git config --get exits non-zero when the key is not set.
  EXPECT_NE(git_status_of(work_, {"config", "--get", "branch.release.remote"}).first, 0);
  EXPECT_EQ(rev("refs/vornelith/base/only-here"), rev("only-here"));
  EXPECT_EQ(rev("refs/vornelith/base/develop"), origin_develop);

  // A base checked out in a linked worktree is left alone as well.
  local_commit("develop");
  auto kept = rev("develop");
  git(work_, {"worktree", "add", "-q", path("wt").string(), "develop"});
  // The second argument lists the branches the call may move. develop is in it and is refused all
  // the same, because the linked worktree has it checked out.
  EXPECT_FALSE(svc().force_sync_local_to_remote("develop", {"develop"}));
  EXPECT_EQ(rev("develop"), kept);
  EXPECT_FALSE(svc().force_sync_local_to_remote("release", {"develop"}));  // not allowed
}

TEST_F(BaseBranchesTest, ForceSyncKeepsTheLocalOnlyCommitsFirst) {
  git(work_, {"branch", "develop", "origin/develop"});
  git(work_, {"branch", "release", "origin/release"});
  const auto dropped = local_commit("develop");
  auto origin_develop = advance_origin("develop");  // diverged: 1 ahead, 1 behind
  auto origin_release = advance_origin("release");  // release only behind: nothing to keep

  // Has to exist before the call whose log lines it is to catch.
  vornelith::testing::LogCapture logs;
  svc().normalize_managed_base_branches({"develop", "release"});
  const auto kept = "refs/vornelith/kept/develop/" + dropped;
  EXPECT_EQ(GitService::kept_ref_name("develop", dropped), kept);
  EXPECT_EQ(rev("develop"), origin_develop);
  EXPECT_EQ(rev(kept), dropped);
  EXPECT_TRUE(logs.contains("Local 'develop' has 1 commit(s) not on origin: kept as " + kept));
  EXPECT_EQ(rev("release"), origin_release);
  // Lists everything under kept/: one ref, develop's. release was moved too, but had no commit of
  // its own to keep.
  EXPECT_EQ(git(work_, {"for-each-ref", "--format=%(refname)", "refs/vornelith/kept/"}), kept);

  // A tip that cannot be kept (a ref in the way of the kept ref's folder) is not moved at all.
  git(work_, {"branch", "-f", "release", dropped});
  // Git cannot hold a ref named kept/release and another named kept/release/<id> at once, so
  // writing the kept ref fails. The false result and the unchanged tip show that keeping comes
  // before moving.
  git(work_, {"update-ref", "refs/vornelith/kept/release", dropped});
  EXPECT_FALSE(svc().force_sync_local_to_remote("release", {"release"}));
  EXPECT_EQ(rev("release"), dropped);
}

TEST_F(BaseBranchesTest, FastForwardOnlyWhenStrictlyBehind) {
  git(work_, {"branch", "behind", "main"});
  git(work_, {"push", "-q", "origin", "behind"});
  auto behind_tip = advance_origin("behind", 3);
  // behind stands at main's commit, with nothing of its own and three commits missing: the one
  // case here that may be fast-forwarded.
  git(work_, {"branch", "-f", "behind", "main"});

  git(work_, {"branch", "diverged", "main"});
  git(work_, {"push", "-q", "origin", "diverged"});
  advance_origin("diverged", 3);
  // One commit ahead and three behind, so no fast-forward exists.
  auto diverged_local = local_commit("diverged");

  // main falls two commits behind without a commit of its own, so being checked out is what holds
  // it back.
  auto main_before = rev("main");
  advance_origin("main", 2);

  svc().fast_forward_local_branches();
  EXPECT_EQ(rev("behind"), behind_tip);
  EXPECT_EQ(git(work_, {"reflog", "-1", "--format=%gs", "behind"}), "fast-forward behind to origin/behind");
  EXPECT_EQ(rev("diverged"), diverged_local);
  EXPECT_EQ(rev("main"), main_before);  // checked out
}

TEST_F(BaseBranchesTest, StrictlyAheadResetAndCreate) {
  EXPECT_FALSE(svc().is_local_branch_strictly_ahead("nope"));
  git(work_, {"branch", "no-remote"});
  // Without an origin branch to compare with, a local branch counts as strictly ahead.
  EXPECT_TRUE(svc().is_local_branch_strictly_ahead("no-remote"));
  git(work_, {"branch", "develop", "origin/develop"});
  // Level with origin is not ahead. The steps below go to 1 ahead and 0 behind, which is, then to
  // 1 ahead and 1 behind, which is not.
  EXPECT_FALSE(svc().is_local_branch_strictly_ahead("develop"));
  local_commit("develop");
  EXPECT_TRUE(svc().is_local_branch_strictly_ahead("develop"));
  advance_origin("develop");
  EXPECT_FALSE(svc().is_local_branch_strictly_ahead("develop"));

  svc().reset_local_to_remote("develop");
  EXPECT_EQ(rev("develop"), rev("origin/develop"));
  commit_file(work_, "x.txt", "x");
  auto main_local = rev("main");
  svc().reset_local_to_remote("main");  // checked out: silently left
  EXPECT_EQ(rev("main"), main_local);
  // Neither a local nor an origin branch has this name: the call must return without throwing.
  svc().reset_local_to_remote("missing");

  svc().create_local_from_remote("release");
  EXPECT_EQ(rev("release"), rev("origin/release"));
  // The branch exists since the call above, so a second creation fails and does not reset it.
  EXPECT_THAT(error_of([&] { svc().create_local_from_remote("release"); }),
              StartsWith("Failed to create local branch 'release': "));
  EXPECT_THAT(error_of([&] { svc().create_local_from_remote("missing"); }),
              StartsWith("Remote branch 'origin/missing' not found: "));
}

TEST_F(BaseBranchesTest, VerifyBranchSyncedTexts) {
  // A name with no local branch passes; an exception would fail the test.
  svc().verify_branch_synced("not-local");
  git(work_, {"branch", "no-remote"});
  EXPECT_EQ(error_of([&] { svc().verify_branch_synced("no-remote"); }), "Branch 'no-remote' has no remote counterpart");
  git(work_, {"branch", "develop", "origin/develop"});
  svc().verify_branch_synced("develop");
  advance_origin("develop", 2);
  EXPECT_EQ(error_of([&] { svc().verify_branch_synced("develop"); }),
            "Local 'develop' is 2 commit(s) behind origin \u2014 fetch first");
  // This check looks only at commits origin lacks, so being two behind does not trouble it.
  EXPECT_NO_THROW(svc().refuse_local_only_commits("develop"));  // behind only
  EXPECT_NO_THROW(svc().refuse_local_only_commits("no-remote"));
  EXPECT_NO_THROW(svc().refuse_local_only_commits("not-local"));
  // develop is now 1 ahead and 2 behind. Both checks give the text about local commits, so for
  // verify_branch_synced that one comes before the text about being behind.
  local_commit("develop");
  // The list deduces one pointer type, so both methods must keep the same signature for this to
  // compile.
  for (auto check : {&GitService::verify_branch_synced, &GitService::refuse_local_only_commits})
    EXPECT_EQ(error_of([&] { (svc().*check)("develop"); }),
              "Local 'develop' has 1 commit(s) not on origin \u2014 push or reset first");
}

TEST_F(BaseBranchesTest, DetectDefaultBranches) {
  struct Case {
    std::vector<std::string> locals;
    std::vector<std::string> remotes;  // on origin, in the fresh repository below
    std::pair<std::string, std::optional<std::string>> expected;
  };
  // The expected pair is the development branch, then the production branch if there is one. In
  // the fourth case origin's dev is chosen over the local main; in the last, main is the answer
  // although no such branch exists.
  const std::vector<Case> cases = {
      {{"master"}, {}, {"master", std::nullopt}},
      {{"develop", "main"}, {}, {"develop", "main"}},
      {{"main"}, {}, {"main", std::nullopt}},
      {{"main"}, {"dev", "prod"}, {"dev", "prod"}},
      {{"feature"}, {}, {"main", std::nullopt}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto repo = path("detect" + std::to_string(n++));
    testing::init_repo(repo);
    commit_file(repo, "f", "f");
    auto first = git(repo, {"rev-parse", "HEAD"});
    for (const auto& b : c.locals)
      if (b != "main") git(repo, {"branch", b});
    // init_repo's main is removed where a case does not list it. Another branch is checked out
    // first, since git will not delete the current one.
    if (std::find(c.locals.begin(), c.locals.end(), "main") == c.locals.end()) {
      git(repo, {"checkout", "-q", c.locals.front()});
      git(repo, {"branch", "-D", "main"});
    }
    // Writes the remote-tracking refs directly, so the case needs no second repository, push or
    // fetch.
    for (const auto& b : c.remotes) git(repo, {"update-ref", "refs/remotes/origin/" + b, first});
    EXPECT_EQ(GitService::open(repo.string()).detect_default_branches(), c.expected) << repo;
  }
}

}  // namespace
}  // namespace vornelith::environment

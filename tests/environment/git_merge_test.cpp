// Merges in the working tree, completing and aborting them, integrating a ref into another
// branch, and rebase through the git program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/git_service.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

using testing::commit_file;
using testing::error_of;
using testing::git;
using testing::git_status_of;
using testing::read_text;
using testing::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kConflict = "CONFLICT: Merge has conflicts that need to be resolved.";

class GitMergeTest : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    work_ = path("work");
    testing::init_repo(work_);
    commit_file(work_, "README.md", "hello\n", "initial");
    commit_file(work_, "c.txt", "base\n", "c");
  }
  std::string rev(const std::string& r) { return git(work_, {"rev-parse", r}); }
  std::string status() { return git(work_, {"status", "--porcelain"}); }
  // A branch made from main with one commit writing `file`.
  std::string branch_with(const std::string& branch, const std::string& file, const std::string& content) {
    git(work_, {"checkout", "-q", "-b", branch, "main"});
    auto tip = commit_file(work_, file, content, branch + " change");
    git(work_, {"checkout", "-q", "main"});
    return tip;
  }
  GitService svc() { return GitService::open(work_.string()); }
};

TEST_F(GitMergeTest, UpToDateAndFastForwardKeepUnrelatedLocalEdits) {
  auto head = rev("HEAD");
  git(work_, {"branch", "older", "HEAD~1"});
  EXPECT_EQ(svc().merge_branch("older"), head);
  EXPECT_EQ(rev("HEAD"), head);

  auto tip = branch_with("feature", "a.txt", "from feature\n");
  write_text(work_ / "README.md", "local edit\n");
  write_text(work_ / "untracked.txt", "mine\n");
  write_text(work_ / "c.txt", "staged\n");
  git(work_, {"add", "c.txt"});
  write_text(work_ / "c.txt", "staged, then edited\n");
  EXPECT_EQ(svc().merge_branch("feature"), tip);
  EXPECT_EQ(rev("main"), tip);
  EXPECT_EQ(read_text(work_ / "a.txt"), "from feature\n");
  EXPECT_EQ(read_text(work_ / "README.md"), "local edit\n");
  // Nothing of the merge shows as a change: the next commit cannot revert it.
  EXPECT_EQ(status(), " M README.md\nMM c.txt\n?? untracked.txt");
  EXPECT_EQ(git(work_, {"show", ":c.txt"}), "staged");
  EXPECT_EQ(git(work_, {"reflog", "-1", "--format=%gs", "main"}), "Fast-forward merge of feature");
}

TEST_F(GitMergeTest, FastForwardStopsBeforeMovingWhenALocalEditIsInTheWay) {
  auto old = rev("main");
  branch_with("feature", "c.txt", "theirs\n");
  write_text(work_ / "c.txt", "my unsaved work\n");
  EXPECT_THAT(error_of([&] { svc().merge_branch("feature"); }), StartsWith("Failed to checkout: "));
  EXPECT_EQ(rev("main"), old);
  EXPECT_EQ(read_text(work_ / "c.txt"), "my unsaved work\n");
}

TEST_F(GitMergeTest, MergeCommitsOfLocalAndRemoteBranches) {
  auto theirs = branch_with("feature", "a.txt", "a\n");
  auto ours = commit_file(work_, "b.txt", "b\n");
  auto id = svc().merge_branch("feature");
  EXPECT_EQ(rev("HEAD"), id);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P%n%s"}), ours + " " + theirs + "\nMerge branch 'feature' into main");
  EXPECT_FALSE(std::filesystem::exists(work_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(status(), "");

  branch_with("remote-side", "r.txt", "r\n");
  git(work_, {"update-ref", "refs/remotes/origin/remote-side", "remote-side"});
  commit_file(work_, "b2.txt", "b2\n");
  svc().merge_remote_branch("origin/remote-side");
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "Merge remote branch 'origin/remote-side' into main");

  EXPECT_THAT(error_of([&] { svc().merge_branch("nope"); }), StartsWith("Branch 'nope' not found: "));
  EXPECT_THAT(error_of([&] { svc().merge_remote_branch("origin/nope"); }),
              StartsWith("Remote branch 'origin/nope' not found: "));
}

TEST_F(GitMergeTest, ConflictStaysUntilEveryPathIsStagedThenCompletes) {
  auto theirs = branch_with("feature", "c.txt", "theirs\n");
  auto ours = commit_file(work_, "c.txt", "ours\n");
  EXPECT_EQ(error_of([&] { svc().merge_branch("feature"); }), kConflict);
  EXPECT_TRUE(std::filesystem::exists(work_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(svc().get_conflict_files(), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(error_of([&] { svc().complete_merge(std::nullopt); }),
            "Cannot complete merge: unresolved conflicts remain.");

  svc().get_conflict_versions("c.txt");
  ASSERT_TRUE(GitService::merge_temp_dir());
  auto merge_dir = *GitService::merge_temp_dir();
  svc().resolve_conflict_ours("c.txt");
  auto id = svc().complete_merge(std::nullopt);
  EXPECT_EQ(rev("HEAD"), id);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P%n%s"}), ours + " " + theirs + "\nMerge into main");
  EXPECT_FALSE(std::filesystem::exists(work_ / ".git/MERGE_HEAD"));
  EXPECT_FALSE(std::filesystem::exists(merge_dir));
  EXPECT_EQ(read_text(work_ / "c.txt"), "ours\n");

  // A given message is used unchanged; without a merge there is no MERGE_HEAD to read.
  EXPECT_EQ(error_of([&] { svc().complete_merge("msg"); }), "Failed to read MERGE_HEAD: No such file or directory");
}

TEST_F(GitMergeTest, AbortPutsTrackedFilesBackAndKeepsUntrackedOnes) {
  branch_with("feature", "c.txt", "theirs\n");
  commit_file(work_, "c.txt", "ours\n");
  EXPECT_EQ(error_of([&] { svc().merge_branch("feature"); }), kConflict);
  write_text(work_ / "untracked.txt", "u\n");
  svc().abort_merge();
  EXPECT_FALSE(std::filesystem::exists(work_ / ".git/MERGE_HEAD"));
  EXPECT_EQ(read_text(work_ / "c.txt"), "ours\n");
  EXPECT_EQ(status(), "?? untracked.txt");
  svc().abort_merge();  // without a merge in progress it still succeeds
}

TEST_F(GitMergeTest, DetachedAndUnbornHeads) {
  branch_with("feature", "a.txt", "a\n");
  commit_file(work_, "b.txt", "b\n");
  git(work_, {"checkout", "-q", "--detach"});
  auto head7 = rev("HEAD").substr(0, 7);
  svc().merge_branch("feature");
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "Merge branch 'feature' into " + head7);

  // A fast-forward of a detached HEAD moves HEAD itself.
  git(work_, {"checkout", "-q", "--detach", "feature~1"});
  EXPECT_EQ(svc().merge_branch("feature"), rev("feature"));
  EXPECT_EQ(rev("HEAD"), rev("feature"));
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");

  git(work_, {"checkout", "-q", "--orphan", "fresh"});
  git(work_, {"rm", "-rq", "--cached", "."});
  EXPECT_THAT(error_of([&] { svc().merge_branch("feature"); }), StartsWith("Failed to get HEAD: "));
}

// ----- integrating a ref into another branch -----------------------------------------------------

TEST_F(GitMergeTest, IntegrateRefIntoBranchTable) {
  auto main_tip = rev("main");
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>()> setup;  // (target branch, source branch)
    bool squash;
    std::optional<std::string> message;
    // What the target becomes: "target" (unchanged), "source", or "new" (a new commit).
    std::string outcome;
    std::vector<std::string> parents;  // for "new": "old-target", "source"
    std::string subject;
    std::string reflog;
  };
  int n = 0;
  auto pair = [&](int target_ahead, int source_ahead) {
    std::string t = "t" + std::to_string(n), s = "s" + std::to_string(n);
    ++n;
    git(work_, {"branch", t, main_tip});
    git(work_, {"branch", s, main_tip});
    for (int i = 0; i < target_ahead; ++i) {
      git(work_, {"checkout", "-q", t});
      commit_file(work_, t + std::to_string(i) + ".txt", "t\n");
    }
    for (int i = 0; i < source_ahead; ++i) {
      git(work_, {"checkout", "-q", s});
      commit_file(work_, s + std::to_string(i) + ".txt", "s\n");
    }
    git(work_, {"checkout", "-q", "main"});
    return std::make_pair(t, s);
  };
  const std::vector<Case> cases = {
      {"equal tips", [&] { return pair(0, 0); }, false, std::nullopt, "target", {}, "", ""},
      {"target contains source", [&] { return pair(1, 0); }, true, "m", "target", {}, "", ""},
      {"fast-forward", [&] { return pair(0, 2); }, false, "ignored", "source", {}, "", "Fast-forward {t} to label"},
      {"squash onto an ancestor", [&] { return pair(0, 2); }, true, "  \n", "new", {"old-target"}, "Update changes",
       "Squash merge label into {t}"},
      {"merge commit", [&] { return pair(1, 1); }, false, "not used", "new", {"old-target", "source"},
       "Merge 'label' into {t}", "Merge label into {t}"},
      {"squash merge", [&] { return pair(1, 1); }, true, " Squashed \n", "new", {"old-target"}, "Squashed",
       "Squash merge label into {t}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, s] = c.setup();
    auto old_target = rev(t);
    auto source = rev(s);
    auto id = svc().integrate_ref_into_branch("refs/heads/" + s, "label", t, c.squash, c.message);
    EXPECT_EQ(rev(t), id);
    auto fill = [&target = t](std::string text) {
      auto pos = text.find("{t}");
      if (pos != std::string::npos) text.replace(pos, 3, target);
      return text;
    };
    if (c.outcome == "target") {
      EXPECT_EQ(id, old_target);
    } else if (c.outcome == "source") {
      EXPECT_EQ(id, source);
    } else {
      std::string parents;
      for (const auto& p : c.parents) parents += (parents.empty() ? "" : " ") + (p == "source" ? source : old_target);
      EXPECT_EQ(git(work_, {"log", "-1", "--format=%P%n%s", id}), parents + "\n" + fill(c.subject));
      if (std::string(c.name) == "squash onto an ancestor") {
        EXPECT_EQ(git(work_, {"rev-parse", id + "^{tree}"}), git(work_, {"rev-parse", source + "^{tree}"}));
      }
    }
    if (!c.reflog.empty()) {
      EXPECT_EQ(git(work_, {"reflog", "-1", "--format=%gs", t}), fill(c.reflog));
    }
    EXPECT_EQ(status(), "");
  }
}

TEST_F(GitMergeTest, IntegrateRefConflictAndMissingRefsChangeNothing) {
  auto t = branch_with("target", "c.txt", "target side\n");
  branch_with("source", "c.txt", "source side\n");
  EXPECT_EQ(error_of([&] { svc().integrate_ref_into_branch("refs/heads/source", "src", "target", false, {}); }),
            kConflict);
  EXPECT_EQ(rev("target"), t);
  EXPECT_EQ(status(), "");
  EXPECT_THAT(error_of([&] { svc().integrate_ref_into_branch("refs/heads/source", "src", "nope", false, {}); }),
              StartsWith("Target branch 'nope' not found: "));
  EXPECT_THAT(error_of([&] { svc().integrate_ref_into_branch("refs/heads/nope", "src", "target", false, {}); }),
              StartsWith("Source ref 'refs/heads/nope' not found: "));
}

TEST_F(GitMergeTest, IntegratingIntoABranchCheckedOutElsewhereBringsThatTreeAlong) {
  auto source = branch_with("source", "a.txt", "new content\n");
  auto wt = path("wt");
  git(work_, {"worktree", "add", "-q", wt.string(), "-b", "target", "main"});
  write_text(wt / "README.md", "edit in the worktree\n");

  svc().integrate_ref_into_branch("refs/heads/source", "src", "target", false, {});
  EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), source);
  EXPECT_EQ(read_text(wt / "a.txt"), "new content\n");
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), " M README.md");

  // A local edit in the way stops the move before anything moved.
  git(work_, {"checkout", "-q", "source"});
  commit_file(work_, "a.txt", "newer\n");
  git(work_, {"checkout", "-q", "main"});
  write_text(wt / "a.txt", "unsaved\n");
  EXPECT_THAT(error_of([&] { svc().integrate_ref_into_branch("refs/heads/source", "src", "target", false, {}); }),
              StartsWith("Failed to checkout: "));
  EXPECT_EQ(git(wt, {"rev-parse", "HEAD"}), source);
  EXPECT_EQ(read_text(wt / "a.txt"), "unsaved\n");
}

// ----- rebase through the git program and integrating the base ----------------------------------

class GitRebaseTest : public GitMergeTest {
 protected:
  void SetUp() override {
    GitMergeTest::SetUp();
    remote_ = path("remote.git");
    testing::init_repo(remote_, true);
    git(work_, {"remote", "add", "origin", remote_.string()});
    git(work_, {"push", "-q", "origin", "main"});
    git(work_, {"fetch", "-q", "origin"});
  }
  // Advances origin/main (not the local main) by one commit writing `file`.
  std::string advance_origin_main(const std::string& file, const std::string& content) {
    auto other = path("other");
    if (!std::filesystem::exists(other)) git(dir_.path(), {"clone", "-q", remote_.string(), other.string()});
    auto tip = commit_file(other, file, content, "upstream " + file);
    git(other, {"push", "-q", "origin", "main"});
    git(work_, {"fetch", "-q", "origin"});
    return tip;
  }
};

TEST_F(GitRebaseTest, RebasesOntoOriginAndRefusesOptionLikeBases) {
  git(work_, {"checkout", "-q", "-b", "topic"});
  commit_file(work_, "t.txt", "t\n");
  auto upstream = advance_origin_main("u.txt", "u\n");
  svc().rebase_onto("main");
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD~1"}), upstream);

  for (const char* bad : {"-x", "--exec=touch pwned", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { svc().rebase_onto(bad); }),
              std::string("Rebase failed: invalid base branch name '") + bad + "'");
  }
  EXPECT_FALSE(std::filesystem::exists(work_ / "pwned"));

  // Without a remote named origin the base name itself is the upstream.
  git(work_, {"remote", "remove", "origin"});
  git(work_, {"checkout", "-q", "main"});
  auto local_main = commit_file(work_, "m.txt", "m\n");
  git(work_, {"checkout", "-q", "topic"});
  EXPECT_EQ(svc().rebase_onto("main"), "");
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD~2"}), local_main);
}

TEST_F(GitRebaseTest, ConflictStopsTheRebaseThenContinueOrAbort) {
  git(work_, {"checkout", "-q", "-b", "topic"});
  auto topic = commit_file(work_, "c.txt", "topic\n");
  advance_origin_main("c.txt", "upstream\n");
  auto text = error_of([&] { svc().rebase_onto("main"); });
  EXPECT_THAT(text, StartsWith("Rebase failed: "));
  EXPECT_THAT(text, HasSubstr("could not apply"));
  EXPECT_TRUE(std::filesystem::exists(work_ / ".git/rebase-merge"));

  svc().get_conflict_versions("c.txt");
  auto merge_dir = *GitService::merge_temp_dir();
  svc().abort_rebase();
  EXPECT_EQ(rev("HEAD"), topic);
  EXPECT_FALSE(std::filesystem::exists(merge_dir));

  EXPECT_THAT(error_of([&] { svc().rebase_onto("main"); }), StartsWith("Rebase failed: "));
  svc().resolve_conflict_theirs("c.txt");  // in a rebase, "theirs" is the commit being replayed
  EXPECT_EQ(read_text(work_ / "c.txt"), "topic\n");
  svc().continue_rebase();  // the prepared message is taken without an editor
  EXPECT_FALSE(std::filesystem::exists(work_ / ".git/rebase-merge"));
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "change");
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD~1"}), rev("origin/main"));

  EXPECT_THAT(error_of([&] { svc().abort_rebase(); }), StartsWith("Abort rebase failed: "));
  EXPECT_THAT(error_of([&] { svc().continue_rebase(); }), StartsWith("Rebase continue failed: "));
}

TEST_F(GitRebaseTest, BareRepositoryHasNoWorkingDirectory) {
  auto bare = GitService::open(remote_.string());
  EXPECT_EQ(error_of([&] { bare.rebase_onto("main"); }), "No working directory");
  EXPECT_EQ(error_of([&] { bare.continue_rebase(); }), "No working directory");
  EXPECT_EQ(error_of([&] { bare.abort_rebase(); }), "No working directory");
}

TEST_F(GitRebaseTest, IntegrateFromBaseRebasesOrMerges) {
  // No upstream and no origin/topic: nothing is known to be behind, so it rebases.
  git(work_, {"checkout", "-q", "-b", "topic"});
  commit_file(work_, "t.txt", "t\n");
  auto upstream = advance_origin_main("u.txt", "u\n");
  svc().integrate_from_base("main");
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD~1"}), upstream);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%P"}).find(' '), std::string::npos);

  // The upstream has a commit the branch lacks: it merges origin/main.
  git(work_, {"push", "-q", "-u", "origin", "topic"});
  auto other = path("other");
  git(other, {"fetch", "-q", "origin"});
  git(other, {"checkout", "-q", "-b", "topic", "origin/topic"});
  commit_file(other, "o.txt", "o\n");
  git(other, {"push", "-q", "origin", "topic"});
  git(other, {"checkout", "-q", "main"});
  advance_origin_main("u2.txt", "u2\n");
  svc().integrate_from_base("main");
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "Merge remote branch 'origin/main' into topic");
}

}  // namespace
}  // namespace vornelith::environment

// Tags, version files, version bumps, target branches, promotion, the project push and the
// project fetch, through the command table on real repositories with local bare remotes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/git_fixture.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"
#include "publishing/git_operations.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = codec::Json;
namespace ops = publishing::git_operations;

// Each test starts with work_ on main and a bare repository in the same temporary directory as its
// origin, so pushes and fetches really run without a network. The commands act on work_. Results
// are checked by plain git in work_ and bare_, not just by what a command returned.
class GitReleaseTest : public GitCommandTest {
 protected:
  void SetUp() override {
    // The order matters: add_origin pushes main, so the repository needs its first commit before
    // that. The push with -u also makes main track origin/main.
    work_ = repo("work");
    bare_ = add_origin(work_);
  }
  // A second clone of the remote, as another device.
  stdfs::path other_clone(const std::string& name = "other") {
    auto dir = path(name);
    // path("") is the temporary directory itself. It gives git a place to run in while the clone's
    // own folder does not exist yet.
    git(path(""), {"clone", "-q", bare_.string(), dir.string()});
    git(dir, {"config", "user.name", "Other"});
    git(dir, {"config", "user.email", "other@example.com"});
    return dir;
  }
  // Reads the bare repository directly, so it shows what really arrived there. The origin/ refs in
  // work_ show just what that clone last saw.
  std::string remote_tip(const std::string& branch) { return git(bare_, {"rev-parse", "refs/heads/" + branch}); }
  void with_account(bool on) {
    // The function is replaced through the pointer held in app_. It ignores its argument, so with
    // the account on, each caller gets the same answer.
    if (on)
      *app_.project_git_auth = [](const std::string&) {
        return std::optional<environment::GitRemoteAuth>(environment::GitRemoteAuth{"tok", false, "example.test"});
      };
    else
      *app_.project_git_auth = nullptr;
  }
  std::string project_for(const stdfs::path& dir) {
    // The database has to be open before app_.database() can take the new project. Tests that do
    // not call this run without a database, and some checks below count on that.
    open_database();
    return db::create_project(app_.database(), {.name = "p", .path = dir.string()}).id;
  }
  stdfs::path work_, bare_;
};

TEST_F(GitReleaseTest, TagWithoutAccountStaysLocalAndARetryFails) {
  // The tag is made before the push is tried. The error is about the push alone, so v1 exists
  // afterwards and the same call repeated fails on the existing name.
  EXPECT_EQ(error_on("git_create_tag", work_, {{"project_id", "p"}, {"tag_name", "v1"}, {"message", "one"}}),
            "Git error: No saved account is available, so the tag could not be pushed to the remote");
  // v1^{commit} follows the tag to the commit it marks. Plain v1 would give the id of the tag
  // object, which differs from HEAD.
  EXPECT_EQ(git(work_, {"rev-parse", "v1^{commit}"}), head(work_));
  // The type "tag" proves an annotated tag with its own message. A lightweight tag would answer
  // "commit".
  EXPECT_EQ(git(work_, {"cat-file", "-t", "v1"}), "tag");
  EXPECT_THAT(error_on("git_create_tag", work_, {{"project_id", "p"}, {"tag_name", "v1"}, {"message", "one"}}),
              StartsWith("Git error: Failed to create tag 'v1': "));
  EXPECT_THAT(error_on("git_create_tag", work_, {{"project_id", "p"}, {"tag_name", "v2"}, {"message", "m"}, {"branch", "nope"}}),
              StartsWith("Git error: Branch 'nope' not found: "));
  // rev-parse --verify exits non-zero for a missing ref, so the unknown branch stopped the call
  // before v2 was written.
  EXPECT_NE(git_status_of(work_, {"rev-parse", "-q", "--verify", "refs/tags/v2"}).first, 0);

  // With an account (local remote: the token is never asked for), the tag of a branch reaches origin.
  with_account(true);
  // release stays on the first commit while main moves on with x.txt. A tag equal to release
  // therefore shows that the branch argument chose the commit, not HEAD.
  git(work_, {"branch", "release"});
  commit_file(work_, "x.txt", "x", "later");
  call("git_create_tag", {{"path", work_.string()}, {"project_id", "p"}, {"tag_name", "v3"}, {"message", "three"},
                          {"branch", "release"}});
  EXPECT_EQ(git(bare_, {"rev-parse", "v3^{commit}"}), git(work_, {"rev-parse", "release"}));
}

TEST_F(GitReleaseTest, VersionDetection) {
  EXPECT_EQ(on("git_detect_version_files", work_), Json::array());
  struct Case {
    std::string file, content;
    Json expected;
  };
  // In pyproject.toml the version counts under [tool.poetry] or [project], so the "9" under
  // [tool.x] is passed over. Cargo.toml needs [package], and an empty value is skipped in favour
  // of the next one, 0.4.0. JSON needs a string at the top level, and broken JSON gives no entry
  // instead of an error. A version.txt of blanks counts as having no version.
  const std::vector<Case> cases = {
      {"pyproject.toml", "[tool.poetry]\nname = \"x\"\nversion = \"1.2.3\"\n", Json({{{"path", "pyproject.toml"}, {"version", "1.2.3"}, {"format", "toml"}}})},
      {"pyproject.toml", "[project]\r\nversion=\"2.0\"\r\n[tool.x]\nversion = \"9\"\n", Json({{{"path", "pyproject.toml"}, {"version", "2.0"}, {"format", "toml"}}})},
      {"Cargo.toml", "[workspace.package]\nversion = \"1.0.0\"\n", Json::array()},
      {"Cargo.toml", "[package]\nversion = \"\"\nversion = \"0.4.0\"\n", Json({{{"path", "Cargo.toml"}, {"version", "0.4.0"}, {"format", "toml"}}})},
      {"package.json", R"({"version": 3})", Json::array()},
      {"package.json", R"({"version": "1.0.0",)", Json::array()},
      {"package.json", R"({"nested": {"version": "9"}, "version": "1.0.0"})", Json({{{"path", "package.json"}, {"version", "1.0.0"}, {"format", "json"}}})},
      {"version.txt", "4.5.6\n", Json({{{"path", "version.txt"}, {"version", "4.5.6"}, {"format", "text"}}})},
      {"version.txt", "  \n", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.content);
    // -B puts the branch back on main for each case, so the file committed by the case before is
    // gone and cannot add a second entry.
    git(work_, {"checkout", "-q", "-B", "case", "main"});
    commit_file(work_, c.file, c.content, "case");
    EXPECT_EQ(on("git_detect_version_files", work_, {{"branch", "case"}}), c.expected);
  }
  // Several at once, in the table's order; HEAD without a branch.
  write_text(work_ / "version.txt", "7\n");
  // commit_file also commits the version.txt written just above, which is why two entries are
  // expected.
  commit_file(work_, "package.json", R"({"version": "1.0.0"})", "pkg");
  EXPECT_EQ(on("git_detect_version_files", work_).size(), 2u);
  EXPECT_EQ(on("git_detect_version_files", work_)[0]["path"], "package.json");
}

TEST_F(GitReleaseTest, VersionBump) {
  commit_file(work_, "package.json", "{\"name\":\"x\",\"version\":\"1.0.0\"}\n", "pkg");
  write_text(work_ / "Cargo.toml", "[package]\nversion = \"1.0.0\"\n");
  commit_file(work_, "VERSION", "whatever was here\n", "more");
  const auto before = head(work_);
  // The lambda returns the error text, or "(no error)" when the bump succeeds. The branch is a
  // Json value so that nullptr can be sent as a JSON null.
  auto bump = [&](Json files, const std::string& from, const std::string& to, Json branch = "main") {
    return error_on("git_bump_version", work_,
                    {{"files", files}, {"old_version", from}, {"new_version", to}, {"expected_branch", branch}});
  };
  EXPECT_EQ(bump({"package.json"}, "1.0.0", "1.1.0", nullptr), "Git error: expected_branch is required for version bump");
  EXPECT_EQ(bump({"package.json"}, "1.0.0", "1.1.0", "nope"), "Git error: Branch 'nope' not found. Aborting version bump.");
  EXPECT_EQ(bump({"package.json", "Cargo.toml"}, "0.9.0", "1.1.0"),
            "Git error: Version '0.9.0' not found in 'package.json' \u2014 file may use unexpected formatting");
  // Replacing 1.0.0 by itself leaves the text as it was. That is reported in the same words as a
  // version that is not in the file, although Cargo.toml does hold 1.0.0.
  EXPECT_EQ(bump({"Cargo.toml"}, "1.0.0", "1.0.0"),
            "Git error: Version '1.0.0' not found in 'Cargo.toml' \u2014 file may use unexpected formatting");
  EXPECT_EQ(bump({"missing.json"}, "1.0.0", "1.1.0"), "Git error: File 'missing.json' not found on branch 'main'");
  // None of the refusals above left a commit behind, not even the one that named two files.
  EXPECT_EQ(head(work_), before);

  // Two files and a whole-file one: one commit; the checkout of the branch follows it cleanly.
  EXPECT_EQ(bump({"package.json", "Cargo.toml", "VERSION"}, "1.0.0", "1.1.0"), "(no error)");
  // The parent of HEAD is the old tip, so all three files went into a single commit.
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "chore: release v1.1.0");
  // The git helper drops the final newline of the output, so the expected text ends without one.
  // The read_text check below sees the real file with its newline.
  EXPECT_EQ(git(work_, {"show", "HEAD:package.json"}), "{\"name\":\"x\",\"version\":\"1.1.0\"}");
  EXPECT_EQ(git(work_, {"show", "HEAD:Cargo.toml"}), "[package]\nversion = \"1.1.0\"");
  EXPECT_EQ(git(work_, {"show", "HEAD:VERSION"}), "1.1.0");
  EXPECT_EQ(read_text(work_ / "VERSION"), "1.1.0\n");
  // An empty status means that index and working tree were brought along with the branch.
  // Otherwise the checked-out files would show up as changes against the new commit.
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");
}

TEST_F(GitReleaseTest, TargetBranches) {
  // feature/x is created on origin alone. The list below still has it, with is_local_only false.
  git(work_, {"push", "-q", "origin", "main:feature/x"});
  // feature/y and vornelith/config exist just locally and are both absent from the expected list.
  // local-only is in it, so being local is not what removes them.
  git(work_, {"branch", "feature/y"});
  git(work_, {"branch", "vornelith/config"});
  git(work_, {"branch", "local-only"});
  // A remote branch without history in common with main.
  auto other = other_clone();
  git(other, {"checkout", "-q", "--orphan", "pages"});
  commit_file(other, "index.html", "<p>", "pages");
  git(other, {"push", "-q", "origin", "pages"});
  git(work_, {"fetch", "-q", "origin"});
  // This creates refs/remotes/origin/HEAD, a symbolic ref that points to origin/main. It must not
  // appear as a branch of its own.
  git(work_, {"remote", "set-head", "origin", "main"});
  // The names come sorted. main exists on both sides but is listed once, as not local-only, and
  // pages is left out.
  EXPECT_EQ(on("git_list_target_branches", work_),
            Json::parse(R"([{"name":"feature/x","is_local_only":false},{"name":"local-only","is_local_only":true},)"
                        R"({"name":"main","is_local_only":false}])"));
}

TEST_F(GitReleaseTest, PromoteOutcomes) {
  git(work_, {"push", "-q", "origin", "main:develop"});
  git(work_, {"fetch", "-q", "origin"});
  git(work_, {"branch", "--track", "develop", "origin/develop"});
  git(work_, {"checkout", "-q", "--detach"});  // checked-out branches are never fast-forwarded
  auto promote = [&] {
    return on("git_promote_branch", work_, {{"project_id", "p"}, {"source_branch", "develop"}, {"target_branch", "main"}});
  };
  // All branches are on the first commit here, so there is nothing to integrate and the answer
  // carries that commit's id.
  EXPECT_EQ(promote(), Json({{"merge_type", "up_to_date"}, {"commit_oid", head(work_)}}));

  // develop moves ahead on origin: the promote fetches it and fast-forwards main.
  auto other = other_clone();
  git(other, {"checkout", "-q", "develop"});
  auto dev_tip = commit_file(other, "d.txt", "d", "dev work");
  git(other, {"push", "-q", "origin", "develop"});
  EXPECT_EQ(promote(), Json({{"merge_type", "fast_forward"}, {"commit_oid", dev_tip}}));
  // The promote also pushes: the bare repository's main has moved, not just the local one.
  EXPECT_EQ(remote_tip("main"), dev_tip);

  // Both move: a merge commit.
  git(other, {"fetch", "-q", "origin"});
  git(other, {"checkout", "-q", "main"});
  // The promote pushed main, so this clone's main is one commit behind. Without catching up, its
  // next push would not be a fast-forward and origin would refuse it.
  git(other, {"merge", "-q", "--ff-only", "origin/main"});
  commit_file(other, "m.txt", "m", "main work");
  git(other, {"push", "-q", "origin", "main"});
  git(other, {"checkout", "-q", "develop"});
  // From dev_tip, main gained m.txt and develop gained d2.txt. Neither tip contains the other, so
  // a fast-forward is impossible, and the different files merge without conflict.
  commit_file(other, "d2.txt", "d2", "more dev work");
  git(other, {"push", "-q", "origin", "develop"});
  auto merged = promote();
  EXPECT_EQ(merged["merge_type"], "merge");
  EXPECT_EQ(remote_tip("main"), merged["commit_oid"]);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s", "main"}), "Merge 'develop' into main");

  // An unsynced source is refused before anything is integrated.
  // (A managed base branch is a mirror of origin: a branch of the user's own here.)
  git(work_, {"checkout", "-q", "-b", "release", "origin/develop"});
  // release is pushed first and then gets one more commit, so it is exactly one commit ahead of
  // its copy on origin.
  git(work_, {"push", "-q", "-u", "origin", "release"});
  commit_file(work_, "local.txt", "l", "not pushed");
  git(work_, {"checkout", "-q", "--detach"});
  const auto main_before = git(work_, {"rev-parse", "main"});
  EXPECT_THAT(error_of("git_promote_branch", {{"path", work_.string()}, {"project_id", "p"},
                                              {"source_branch", "release"}, {"target_branch", "main"}}),
              HasSubstr("release"));
  // The refused promote left local main where it was.
  EXPECT_EQ(git(work_, {"rev-parse", "main"}), main_before);
  EXPECT_THAT(error_of("git_promote_branch", {{"path", work_.string()}, {"project_id", "p"},
                                              {"source_branch", "main"}, {"target_branch", "nowhere"}}),
              StartsWith("Git error: Target branch 'nowhere' not found locally or in remote: "));
}

TEST_F(GitReleaseTest, PromoteRefusesABaseBranchWithCommitsOriginLacks) {
  // develop and main are both managed bases here: the normalisation would move either onto origin.
  git(work_, {"push", "-q", "origin", "main:develop"});
  git(work_, {"fetch", "-q", "origin"});
  git(work_, {"branch", "develop", "origin/develop"});
  auto other = other_clone();
  struct Case {
    std::string branch;  // the one with local commits
    int local_commits;
    bool origin_moved;
  };
  // The first case is purely ahead, the second diverged, and the third puts the local commit on
  // the target instead of the source. Both sides of a promote are thus checked.
  for (const auto& c : std::vector<Case>{{"develop", 2, false}, {"develop", 1, true}, {"main", 1, true}}) {
    SCOPED_TRACE(c.branch + (c.origin_moved ? " diverged" : " ahead"));
    git(work_, {"checkout", "-q", c.branch});
    for (int i = 0; i < c.local_commits; ++i) commit_file(work_, "local" + std::to_string(i), c.branch, "not pushed");
    git(work_, {"checkout", "-q", "--detach"});
    if (c.origin_moved) {
      git(other, {"fetch", "-q", "origin"});
      // Starting again from origin's tip keeps this push a fast-forward, whatever this clone's
      // branch held before.
      git(other, {"checkout", "-q", "-B", c.branch, "origin/" + c.branch});
      commit_file(other, "o-" + c.branch, c.branch + "o", "elsewhere");
      git(other, {"push", "-q", "origin", c.branch});
    }
    // All three tips are noted before the call, as a refusal must move neither local branch nor
    // origin's main.
    const auto develop = git(work_, {"rev-parse", "develop"});
    const auto main = git(work_, {"rev-parse", "main"});
    const auto origin_main = remote_tip("main");
    // The number counts the local commits that origin lacks: 2 in the first case and 1 in the
    // diverged ones, where origin's own new commit is not counted.
    EXPECT_EQ(error_on("git_promote_branch", work_,
                       {{"project_id", "p"}, {"source_branch", "develop"}, {"target_branch", "main"}}),
              fmt::format("Git error: Local '{}' has {} commit(s) not on origin \u2014 push or reset first", c.branch,
                          c.local_commits));
    EXPECT_EQ(git(work_, {"rev-parse", "develop"}), develop);
    EXPECT_EQ(git(work_, {"rev-parse", "main"}), main);
    EXPECT_EQ(remote_tip("main"), origin_main);
    // Back in step for the next case.
    git(work_, {"fetch", "-q", "origin"});
    // Git refuses to force a branch that is checked out, so this relies on the detached HEAD from
    // above.
    git(work_, {"branch", "-f", c.branch, "origin/" + c.branch});
  }
}

TEST_F(GitReleaseTest, PushProjectBranch) {
  // This check has to come before project_for, which opens the database.
  EXPECT_EQ(error_of("push_project_branch", {{"project_id", "p"}, {"branch", "main"}}),
            "Internal error: Database not initialized");
  auto id = project_for(work_);
  EXPECT_EQ(error_of("push_project_branch", {{"project_id", "unknown"}, {"branch", "main"}}),
            "Not found: Project not found: unknown");

  git(work_, {"checkout", "-q", "-b", "topic"});
  auto tip = commit_file(work_, "t.txt", "t", "topic");
  // topic tracks origin/main before the call. The push must still go to topic on origin, and the
  // upstream setting must end up as refs/heads/topic.
  git(work_, {"branch", "--set-upstream-to=origin/main"});
  call("push_project_branch", {{"project_id", id}, {"branch", "topic"}});
  EXPECT_EQ(remote_tip("topic"), tip);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/topic"}), tip);
  EXPECT_EQ(git(work_, {"config", "branch.topic.merge"}), "refs/heads/topic");

  // Another device pushes to the branch; this clone has not fetched since: refused, not replaced.
  auto other = other_clone();
  git(other, {"checkout", "-q", "topic"});
  auto theirs = commit_file(other, "o.txt", "o", "elsewhere");
  git(other, {"push", "-q", "origin", "topic"});
  // Both new commits have the same parent. work_ still believes that origin's topic is at tip,
  // while it is really at theirs, and that mismatch causes the refusal.
  auto mine = commit_file(work_, "t2.txt", "t2", "mine");
  EXPECT_THAT(error_of("push_project_branch", {{"project_id", id}, {"branch", "topic"}}),
              StartsWith("Git error: Push rejected by remote: refs/heads/topic: "));
  EXPECT_EQ(remote_tip("topic"), theirs);
  // Once fetched, the force replaces what the fetch saw.
  git(work_, {"fetch", "-q", "origin"});
  // The fetch moved origin/topic to theirs, which now matches the remote. The push goes through
  // although mine does not contain theirs, so theirs drops off the branch.
  call("push_project_branch", {{"project_id", id}, {"branch", "topic"}});
  EXPECT_EQ(remote_tip("topic"), mine);
}

TEST_F(GitReleaseTest, PromoteNeverOverwritesATargetPushedAfterItsFetch) {
  git(work_, {"push", "-q", "origin", "main:develop"});
  git(work_, {"checkout", "-q", "--detach"});
  auto other = other_clone();
  git(other, {"checkout", "-q", "develop"});
  auto dev_tip = commit_file(other, "d.txt", "d", "dev work");
  git(other, {"push", "-q", "origin", "develop"});
  // The hook commits on whatever this clone has checked out, so it must be on main before the
  // promote starts.
  git(other, {"checkout", "-q", "main"});
  std::string raced;
  ops::PromoteHooks hooks;
  // The hook pushes to origin's main after the promote has fetched but before it pushes, so the
  // promote works from an outdated view of the target.
  hooks.before_push = [&] {
    raced = commit_file(other, "r.txt", "r", "pushed meanwhile");
    git(other, {"push", "-q", "origin", "main"});
  };
  try {
    // Called directly instead of through the command table, because the hooks are passed as an
    // argument. ADD_FAILURE reports the case where no error is thrown.
    ops::promote_branch(work_.string(), std::nullopt, "develop", "main", hooks);
    ADD_FAILURE() << "the push went through";
  } catch (const Error& e) {
    EXPECT_THAT(e.display(), StartsWith("Git error: Merge succeeded locally but push failed: Push rejected by remote: "
                                        "refs/heads/main: "));
    EXPECT_THAT(e.display(), ::testing::EndsWith(". You may need to push manually."));
  }
  // origin keeps the commit that arrived in between. The promote's push must not replace it.
  EXPECT_EQ(remote_tip("main"), raced);
  EXPECT_EQ(git(work_, {"rev-parse", "main"}), dev_tip);  // the local integration stays
}

TEST_F(GitReleaseTest, FetchWithoutProjectFetchesOnlyTheRepository) {
  auto other = other_clone();
  auto tip = commit_file(other, "o.txt", "o", "elsewhere");
  git(other, {"push", "-q", "origin", "main"});
  on("git_fetch", work_);
  EXPECT_EQ(git(work_, {"rev-parse", "refs/remotes/origin/main"}), tip);
  // A managed base branch with commits of its own is moved onto origin, its tip kept first.
  git(work_, {"branch", "develop", "origin/main"});
  git(work_, {"push", "-q", "origin", "develop"});
  git(work_, {"checkout", "-q", "develop"});
  const auto local_tip = commit_file(work_, "d.txt", "d", "not pushed");
  // develop must not be the checked-out branch when the fetch moves it.
  git(work_, {"checkout", "-q", "main"});
  on("git_fetch", work_);
  // The unpushed commit is no longer on develop. The ref checked next, named after the old tip's
  // id, keeps that commit reachable, so git's garbage collection does not remove it.
  EXPECT_EQ(git(work_, {"rev-parse", "develop"}), git(work_, {"rev-parse", "origin/develop"}));
  EXPECT_EQ(git(work_, {"rev-parse", "refs/vornelith/kept/develop/" + local_tip}), local_tip);
  // An unknown project (no database) fetches the same way and succeeds.
  on("git_fetch", work_, {{"project_id", "nope"}});
  EXPECT_THAT(error_on("git_fetch", path("missing")), StartsWith("Git error: Failed to open repository: "));
}

}  // namespace
}  // namespace vornelith::testing

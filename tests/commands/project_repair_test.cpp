// Repairing a project's bare repository in the session store: checked always, cloned again from
// the project's remote only when confirmed, and kept when that clone fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "projects/project_repair.hpp"
#include "repository_fixture.hpp"
#include "ruzorivuv/repo_path.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;
using environment::testing::git;
using environment::testing::git_status_code;
using environment::testing::write_text;

constexpr const char* kUrl = "https://example.test/o/r.git";

class RepairTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    // The project's https URL reaches a local origin through git's own URL rewriting.
    const stdfs::path origin = tmp_ / "remote" / "o" / "r.git";
    environment::testing::init_repo(origin, true);
    const stdfs::path work = tmp_ / "work";
    environment::testing::init_repo(work);
    write_text(work / "a.txt", "a");
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "a"});
    git(work, {"push", "-q", origin.string(), "main"});
    route_to(tmp_ / "remote");
    store_ = *ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), kUrl);
    stdfs::create_directories(store_.parent_path());
    git(tmp_.path(), {"clone", "-q", "--bare", kUrl, store_.string()});
    project_ = codec::encode(db::create_project(*db_, {.name = "r", .path = "/src/r", .clone_url = std::string(kUrl)}));
  }
  void route_to(const stdfs::path& root) {
    env_.set("GIT_CONFIG_COUNT", "1");
    env_.set("GIT_CONFIG_KEY_0", "url.file://" + root.string() + "/.insteadOf");
    env_.set("GIT_CONFIG_VALUE_0", "https://example.test/");
  }
  // A branch only the store holds, whose new blob is then lost: fsck fails.
  void damage() {
    const stdfs::path side = tmp_ / "side";
    git(tmp_.path(), {"clone", "-q", store_.string(), side.string()});
    git(side, {"config", "user.name", "T"});
    git(side, {"config", "user.email", "t@example.com"});
    write_text(side / "lost.txt", "only in the store\n");
    git(side, {"add", "-A"});
    git(side, {"commit", "-q", "-m", "local"});
    git(side, {"push", "-q", "origin", "HEAD:refs/heads/local-only"});
    const std::string blob = git(side, {"rev-parse", "HEAD:lost.txt"});
    ASSERT_TRUE(stdfs::remove(store_ / "objects" / blob.substr(0, 2) / blob.substr(2)));
  }
  Json repair(bool confirm) {
    return call("repair_project_ruzorivuv_bare", {{"project_id", project_["id"]}, {"confirm_reclone", confirm}});
  }
  // A session worktree as the store makes it: named by the session, its HEAD naming the line ref.
  void add_session_worktree(const std::string& sid, const std::string& line_ref) {
    git(store_, {"update-ref", line_ref, "main"});
    git(store_, {"worktree", "add", "-q", "--detach", (tmp_ / "w" / sid).string(), "main"});
    write_text(store_ / "worktrees" / sid / "HEAD", "ref: " + line_ref + "\n");
  }
  bool has_local_ref() { return git_status_code(store_, {"rev-parse", "--verify", "-q", "refs/heads/local-only"}) == 0; }

  testing::ScopedEnv env_;
  stdfs::path store_;
  Json project_;
};

TEST_F(RepairTest, ACleanStoreIsNeverClonedAgain) {
  // A branch only the store holds shows the store was left alone.
  git(store_, {"branch", "local-only", "main"});
  for (bool confirm : {false, true}) {
    EXPECT_EQ(repair(confirm).dump(), R"({"fsckClean":true,"fsckExitCode":0,"fsckStderr":"","recloned":false})");
    EXPECT_TRUE(has_local_ref());
  }
}

TEST_F(RepairTest, SessionWorktreesOnTheirLineRefsAreNoDamage) {
  git(store_, {"branch", "local-only", "main"});
  add_session_worktree("s1", "refs/vornelith/sessions/s1/lines/l1");
  add_session_worktree("s2", "refs/vornelith/sessions/s2/lines/l7");
  const std::string s1 = "error: worktrees/s1/HEAD points to something strange (refs/vornelith/sessions/s1/lines/l1)\n";
  const std::string s2 = "error: worktrees/s2/HEAD points to something strange (refs/vornelith/sessions/s2/lines/l7)\n";
  for (bool confirm : {false, true}) {
    Json report = repair(confirm);
    EXPECT_EQ(report["fsckClean"], true);
    EXPECT_EQ(report["fsckExitCode"], 8);  // git's own exit and text
    // In git's own order.
    const std::string text = report["fsckStderr"];
    EXPECT_TRUE(text == s1 + s2 || text == s2 + s1) << text;
    EXPECT_EQ(report["recloned"], false);
    EXPECT_TRUE(has_local_ref());
  }

  // Anything more than that is a failed check: a worktree on another ref, then a lost object.
  add_session_worktree("s3", "refs/vornelith/sessions/s3/published");
  EXPECT_EQ(repair(false)["fsckClean"], false);
  git(store_, {"worktree", "remove", "--force", (tmp_ / "w" / "s3").string()});
  EXPECT_EQ(repair(false)["fsckClean"], true);
  damage();
  Json damaged = repair(false);
  EXPECT_EQ(damaged["fsckClean"], false);
  EXPECT_NE(damaged["fsckExitCode"], 0);
}

TEST_F(RepairTest, OnlyLinesAboutThisStoresSessionWorktreesPass) {
  write_text(store_ / "worktrees" / "s1" / "HEAD", "ref: refs/vornelith/sessions/s1/lines/l1\n");
  write_text(store_ / "worktrees" / "s4" / "HEAD", "ref: refs/vornelith/sessions/s4/published\n");
  const std::string s1 = "error: worktrees/s1/HEAD points to something strange (refs/vornelith/sessions/s1/lines/l1)";
  struct Case {
    int exit_code;
    std::string text;
    bool clean;
  };
  const std::vector<Case> cases = {
      {8, s1 + "\n", true},
      {8, s1, true},
      {1, s1 + "\n", false},
      {0, s1 + "\n", false},
      {8, "", false},
      {8, s1 + "\n\n", false},
      {8, s1 + "\nerror: HEAD: invalid sha1 pointer 0000\n", false},
      {8, s1 + "\n" + s1 + " \n", false},
      // No such worktree in this store, or its HEAD names another ref.
      {8, "error: worktrees/s2/HEAD points to something strange (refs/vornelith/sessions/s2/lines/l1)\n", false},
      {8, "error: worktrees/s1/HEAD points to something strange (refs/vornelith/sessions/s1/lines/l2)\n", false},
      {8, "error: worktrees/../HEAD points to something strange (refs/vornelith/sessions/s1/lines/l1)\n", false},
      // Not a line ref, even where the worktree's HEAD does name it.
      {8, "error: worktrees/s4/HEAD points to something strange (refs/vornelith/sessions/s4/published)\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projects::fsck_found_only_session_worktree_heads(store_, c.exit_code, c.text), c.clean)
        << c.exit_code << ": " << c.text;
  }
}

TEST_F(RepairTest, ADamagedStoreIsClonedAgainOnlyWhenConfirmedWithTheFirstChecksReport) {
  damage();
  Json first = repair(false);
  EXPECT_EQ(first["fsckClean"], false);
  EXPECT_NE(first["fsckExitCode"], 0);
  EXPECT_EQ(first["recloned"], false);
  EXPECT_TRUE(has_local_ref());

  Json second = repair(true);
  EXPECT_EQ(second["recloned"], true);
  second["recloned"] = false;
  EXPECT_EQ(second, first);
  EXPECT_FALSE(has_local_ref());
  EXPECT_EQ(repair(false)["fsckClean"], true);
  EXPECT_EQ(git(store_, {"rev-parse", "--is-bare-repository"}), "true");
}

TEST_F(RepairTest, AnUnreachableOriginKeepsTheOldStore) {
  damage();
  route_to(tmp_ / "nowhere");
  const std::string error = error_of("repair_project_ruzorivuv_bare", {{"project_id", project_["id"]}, {"confirm_reclone", true}});
  EXPECT_EQ(error.rfind("Internal error: re-clone failed: git clone --bare https://example.test/o/r.git -> ", 0), 0u)
      << error;
  EXPECT_TRUE(has_local_ref());
}

TEST_F(RepairTest, AMissingStoreIsClonedWhenConfirmed) {
  stdfs::remove_all(store_);
  Json report = repair(true);
  EXPECT_EQ(report["fsckClean"], false);
  EXPECT_EQ(report["recloned"], true);
  EXPECT_EQ(git(store_, {"rev-parse", "--is-bare-repository"}), "true");
}

TEST_F(RepairTest, AFolderThatGainedAnOriginAfterItsRegistrationGetsItsStore) {
  stdfs::remove_all(store_);
  // Registered while it was no repository: no clone URL.
  const stdfs::path folder = tmp_ / "later";
  stdfs::create_directories(folder);
  Json later = codec::encode(db::create_project(*db_, {.name = "later", .path = folder.string()}));
  const Json args = {{"project_id", later["id"]}, {"confirm_reclone", true}};
  environment::testing::init_repo(folder);
  EXPECT_EQ(error_of("repair_project_ruzorivuv_bare", args),
            "Invalid operation: Project has no remote clone URL; cannot repair a substrate bare repo without origin.");
  git(folder, {"remote", "add", "origin", kUrl});
  Json report = call("repair_project_ruzorivuv_bare", args);
  EXPECT_EQ(report["recloned"], true) << report.dump();
  EXPECT_EQ(git(store_, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(db::get_project(*db_, later["id"].get<std::string>()).clone_url, std::optional<std::string>(kUrl));
}

TEST_F(RepairTest, RefusalsBeforeAnythingRuns) {
  Json no_url = codec::encode(db::create_project(*db_, {.name = "x", .path = "/src/x"}));
  EXPECT_EQ(error_of("repair_project_ruzorivuv_bare", {{"project_id", no_url["id"]}, {"confirm_reclone", true}}),
            "Invalid operation: Project has no remote clone URL; cannot repair a substrate bare repo without origin.");
  Json opaque = codec::encode(
      db::create_project(*db_, {.name = "y", .path = "/src/y", .clone_url = std::string("https://tok:secret@host")}));
  EXPECT_EQ(error_of("repair_project_ruzorivuv_bare", {{"project_id", opaque["id"]}, {"confirm_reclone", true}}),
            "Internal error: Cannot derive substrate bare path from clone URL https://host");
  EXPECT_EQ(error_of("repair_project_ruzorivuv_bare", {{"project_id", "nope"}, {"confirm_reclone", true}}),
            "Not found: Project not found: nope");
  EXPECT_NE(error_of("repair_project_ruzorivuv_bare", {{"project_id", project_["id"]}}), "(no error)");
}

}  // namespace
}  // namespace vornelith::commands

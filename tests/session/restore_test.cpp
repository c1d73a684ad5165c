// Restoring a soft-deleted session: its row, its branch under the former name, its in-memory
// record and the store's deletion markers; refusals that leave it deleted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/runtime.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "environment/git_credentials.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "lifecycle_fixture.hpp"
#include "session/helpers.hpp"
#include "session/session_deletion.hpp"
#include "session/session_runtime.hpp"
#include "support/recording_program.hpp"

namespace vornelith::testing {
namespace {

namespace rt = session::session_runtime;

// Each test puts a soft-deleted row into the database, without an in-memory record, and then
// restores it through the app state. The helpers read the outcome from git and the database
// directly, not from the response alone.
class RestoreTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    repo = make_repo("app");
    project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  }
  // The row is inserted as closed and then marked deleted, since deletion is the deleted_at
  // timestamp and not a status. The branch is stored as given, so a test can pass a moved-aside
  // name.
  void deleted_row(const std::string& id, const std::string& project_id, const std::optional<std::string>& branch,
                   const std::string& agent_type = "claude-code") {
    add_row(id, project_id, agent_type, "closed", "2026-01-01T00:00:00Z", branch);
    db.execute("UPDATE sessions_v2 SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = ?1", id);
  }
  std::optional<std::string> tip(const std::string& branch) {
    // The full refs/heads/ path keeps a tag or remote branch of the same name from matching. With
    // --verify -q a missing ref is a quiet failure, which becomes nullopt.
    auto r = git({"rev-parse", "--verify", "-q", "refs/heads/" + branch}, {}, repo);
    if (!r.success()) return std::nullopt;
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // False both for a live row and for no row at all, so it shows that a refusal kept the row as
  // well as its mark.
  bool still_deleted(const std::string& id) {
    return count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL", id) == 1;
  }

  std::filesystem::path repo;
  std::string project;
};

TEST_F(RestoreTest, AMovedAsideBranchComesBackUnderItsFormerName) {
  // The commit is made on the current branch, kept by the moved-aside branch, and then dropped
  // from the current one by the reset. It is left only under the moved-aside name, so finding it
  // at fix/crash proves that the old branch came back and not a new one from main.
  commit_file(repo, "crash.txt", "fix\n");
  git_ok(repo, {"branch", "vornelith/deleted/2/fix/crash"});
  const auto commit = tip("vornelith/deleted/2/fix/crash");
  git_ok(repo, {"reset", "-q", "--hard", "HEAD~1"});
  deleted_row("s1", project, "vornelith/deleted/2/fix/crash");

  auto response = rt::restore_session_for_state(app, "s1");
  // The former name is what follows the prefix and the number: vornelith/deleted/2/fix/crash
  // becomes fix/crash. The branch is renamed, not copied, so the old name must be gone.
  EXPECT_EQ(response.branch_name, "fix/crash");
  EXPECT_EQ(response.status, "ready");
  EXPECT_EQ(tip("fix/crash"), commit);
  EXPECT_FALSE(tip("vornelith/deleted/2/fix/crash"));
  EXPECT_EQ(*db.query_value<std::string>("SELECT branch_name FROM sessions_v2 WHERE id = 's1'"), "fix/crash");
  EXPECT_EQ(*db.query_value<std::string>("SELECT status FROM sessions_v2 WHERE id = 's1'"), "ready");
  EXPECT_FALSE(still_deleted("s1"));
  auto live = manager->get_session("s1");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->branch_name, "fix/crash");
  EXPECT_EQ(live->status, session::SessionStatus::Ready);

  // The row is no longer deleted, so a second restore finds nothing to restore.
  EXPECT_EQ(failure_of([&] { rt::restore_session_for_state(app, "s1"); }),
            "not_found: Not found: Deleted session not found: s1");
}

TEST_F(RestoreTest, ALiveSessionOnTheBranchInAnyProjectRefuses) {
  const auto other = add_project(make_repo("other"));
  deleted_row("s1", project, "feature/shared");
  // A closed session on the branch does not block the restore. It is still there when the second
  // attempt succeeds, after only the live one has been removed.
  add_row("closed-one", other, "claude-code", "closed", "2026-01-01T00:00:00Z", "feature/shared");
  add_row("live-one", other, "claude-code", "ready", "2026-01-01T00:00:00Z", "feature/shared");
  EXPECT_EQ(failure_of([&] { rt::restore_session_for_state(app, "s1"); }),
            "invalid_operation: Invalid operation: Cannot restore: branch 'feature/shared' is used by another active "
            "session");
  EXPECT_TRUE(still_deleted("s1"));
  db.execute("DELETE FROM sessions_v2 WHERE id = 'live-one'");
  rt::restore_session_for_state(app, "s1");
  EXPECT_FALSE(still_deleted("s1"));

  // Without a branch: no clash query, no branch, the name stays NULL.
  deleted_row("s2", project, std::nullopt);
  EXPECT_EQ(rt::restore_session_for_state(app, "s2").branch_name, std::nullopt);
  // The outer optional says that a row was found, the inner one that its column is NULL.
  EXPECT_FALSE(*db.query_value<std::optional<std::string>>("SELECT branch_name FROM sessions_v2 WHERE id = 's2'"));
}

TEST_F(RestoreTest, ARefusedRestoreLeavesTheRowDeletedAndListed) {
  // Blank types and "unknown" are refused with or without padding. The lengths 7, 10, 0 and 3
  // differ, so they give each row its own id, and the list at the end expects bad-7, bad-10, bad-0
  // and bad-3.
  for (const std::string type : {"unknown", "  unknown ", "", "   "}) {
    const std::string id = "bad-" + std::to_string(type.size());
    deleted_row(id, project, "feature/" + id, type);
    EXPECT_EQ(failure_of([&] { rt::restore_session_for_state(app, id); }),
              "invalid_operation: Invalid operation: Cannot restore session " + id +
                  ": agent_type is missing or unresolvable.")
        << "'" << type << "'";
    EXPECT_TRUE(still_deleted(id));
    EXPECT_FALSE(manager->get_session(id));
  }
  // A local branch already holds the former name: the moved-aside branch stays too.
  git_ok(repo, {"branch", "fix/taken"});
  git_ok(repo, {"branch", "vornelith/deleted/3/fix/taken"});
  deleted_row("taken", project, "vornelith/deleted/3/fix/taken");
  EXPECT_EQ(failure_of([&] { rt::restore_session_for_state(app, "taken"); }),
            "invalid_operation: Invalid operation: Cannot restore: a branch named 'fix/taken' already exists");
  EXPECT_TRUE(still_deleted("taken"));
  EXPECT_TRUE(tip("vornelith/deleted/3/fix/taken"));
  // The row must keep the moved-aside name, which is still the name of the existing branch.
  // Storing fix/taken here would tie the session to the other branch.
  EXPECT_EQ(*db.query_value<std::string>("SELECT branch_name FROM sessions_v2 WHERE id = 'taken'"),
            "vornelith/deleted/3/fix/taken");

  std::vector<std::string> listed;
  for (const auto& d : session::session_deletion::list_deleted_session_responses(app, project)) listed.push_back(d.id);
  // All rows share one deletion time, so the order among them is left open.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("bad-7", "bad-10", "bad-0", "bad-3", "taken"));
}

TEST_F(RestoreTest, AnExistingWorktreeIsOnlyTrusted) {
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/kept"});
  deleted_row("wt", project, "vornelith/deleted/1/feature/kept");
  // An empty directory at the worktree's path is enough. The response gets the former name, but
  // the branch is neither renamed nor created in the repository.
  std::filesystem::create_directories(session::helpers::worktree_path(manager->base_dir(), project, "wt"));
  EXPECT_EQ(rt::restore_session_for_state(app, "wt").branch_name, "feature/kept");
  EXPECT_TRUE(tip("vornelith/deleted/1/feature/kept"));
  EXPECT_FALSE(tip("feature/kept"));
}

TEST_F(RestoreTest, AnExistingWorktreeIsTrustedAgainstTheDevelopmentBranchNotItsBase) {
  // The session's base holds the worktree's mise file, the development branch does not: any branch
  // can be a base, so only the development branch vouches for what mise would run.
  git_ok(repo, {"checkout", "-q", "-b", "release"});
  commit_file(repo, "mise.toml", "[env]\nFROM = \"release\"\n");
  git_ok(repo, {"checkout", "-q", "main"});
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/kept"});
  deleted_row("wt", project, "vornelith/deleted/1/feature/kept");
  db.execute("UPDATE sessions_v2 SET base_branch = 'release' WHERE id = 'wt'");
  const auto worktree = session::helpers::worktree_path(manager->base_dir(), project, "wt");
  // The content equals the file on release, the session's recorded base, so a comparison with that
  // base would find no difference and allow the trust.
  fs_write(worktree / "mise.toml", "[env]\nFROM = \"release\"\n");
  // Stands in for mise and records its calls, so it has to be in place before the restore runs.
  RecordingProgram mise(root, "mise");

  LogCapture logs;
  rt::restore_session_for_state(app, "wt");
  // The log line and the command use the path with symbolic links resolved. canonical() needs an
  // existing path, so the worktree must be written first.
  const auto file = (std::filesystem::canonical(worktree) / "mise.toml").string();
  EXPECT_TRUE(logs.contains("mise trust not allowed for " + file +
                            ": it is not the same file as on the base branch main"));
  const auto runs = mise.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), "trust --untrust " + file);
}

TEST_F(RestoreTest, MarkersAreClearedInTheStoreAndOnItsOrigin) {
  const auto store = make_store("app");
  const auto origin = root / "app-origin.git";
  const std::string id = "5f0c6a1e-0000-4000-8000-0000000000aa";
  const auto sid = session::helpers::short_sid_of(id);
  const auto device = db::get_or_create_device_id(db);
  // Two separate refs mark the deletion: one for the session as a whole and one under this
  // device's id. Both use the short id, and a restore has to clear both.
  ruzorivuv::tombstone::write_session_tombstone(store, sid, device, "deleted", false);
  ruzorivuv::tombstone::write_device_deleted(store, sid, device);
  const std::string tombstone = "refs/vornelith/deleted/" + sid;
  const std::string marker = "refs/vornelith/users/" + device + "/deleted/" + sid;
  git_ok(store, {"push", "-q", "origin", tombstone, marker});
  auto has = [](const std::filesystem::path& at, const std::string& ref) {
    return git({"rev-parse", "--verify", "-q", ref}, {}, at).success();
  };
  // Without this check, a push that never reached the origin would make the final expectations
  // pass for nothing.
  ASSERT_TRUE(has(origin, tombstone) && has(origin, marker));

  // The push to the origin needs this runtime's blocking pool, so the app gets it before the
  // restore.
  auto runtime = std::make_shared<runtime::Runtime>(1, 2);
  app.runtime = runtime;
  *app.project_git_auth = [](const std::string&) { return environment::GitRemoteAuth{"", false, "example.com"}; };
  deleted_row(id, project, std::nullopt);
  rt::restore_session_for_state(app, id);
  EXPECT_FALSE(has(store, tombstone));
  EXPECT_FALSE(has(store, marker));
  // The push runs on the blocking pool; the restore does not wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms and stops as soon as both refs are gone. After 30 seconds it gives up, and
  // the expectations below report whichever ref is left.
  while ((has(origin, tombstone) || has(origin, marker)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(has(origin, tombstone));
  EXPECT_FALSE(has(origin, marker));
  // Stops the pool's work before the fixture is torn down.
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::testing

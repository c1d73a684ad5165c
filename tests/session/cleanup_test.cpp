// After a delete, at start-up and after a fetch: the deleted-session clean-up, the orphan
// worktree sweep, the prune of renamed and deleted published branches and the project refresh.
// A real project repository whose origin is a local bare repository, and the store cloned from it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "manager_fixture.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;

class CleanupTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    repo = make_repo("app");
    origin = root / "app-origin.git";
    project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
    store = make_store("app");
    home_dir = ruzorivuv::repo_path::vornelith_home();
  }

  session::SessionInfo create(const std::string& branch) {
    auto r = request(project);
    // Distinct leading digits: the short id is taken from them.
    r.session_id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0x5f0c6a1e + ++made * 7919);
    r.branch_name = branch;
    r.base_branch = "main";
    auto s = manager->create_session_inner(r);
    ruzorivuv::session_create::CreateInputs in;
    in.session_id = s.id;
    in.agent_type = s.agent_type;
    in.branch_name = branch;
    in.base_branch = "main";
    ruzorivuv::session_create::mirror_session(store, in);
    return s;
  }
  std::string sid(const std::string& id) { return short_sid_for_session_id(id); }
  std::string rev(const stdfs::path& at, const std::string& ref) {
    auto r = git({"rev-parse", "--verify", "-q", ref}, {}, at);
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.success() ? out : "";
  }
  // Publishes a commit of the project as the session's branch: origin and the tracking ref at
  // it, and the state row's anchor.
  std::string publish(const session::SessionInfo& s, const std::string& file) {
    git_ok(repo, {"checkout", "-q", "-b", *s.branch_name});
    auto tip = commit_file(repo, file, file);
    git_ok(repo, {"push", "-q", "origin", *s.branch_name});
    git_ok(repo, {"fetch", "-q", "origin"});
    git_ok(repo, {"checkout", "-q", "main"});
    db::set_session_transactional_state(db, s.id, tip, tip, "clean", std::nullopt);
    db::set_session_last_published_checkpoint_id(db, s.id, tip);
    return tip;
  }
  std::vector<codec::Json> events_named(const std::string& name) {
    std::vector<codec::Json> out;
    for (const auto& e : drain())
      if (e.name == name) out.push_back(codec::Json::parse(e.payload_json));
    return out;
  }

  stdfs::path repo, origin, store, home_dir;
  std::string project;
  int made = 0;
};

// ----- deleted-session clean-up ----------------------------------------------------------------------

TEST_F(CleanupTest, CleanupTearsDownMarksAndTimesItsPhases) {
  auto s = create("feature/gone");
  ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid(s.id));
  auto tip = publish(s, "gone.txt");
  drain();
  manager->cleanup_deleted_session(s.id, s, true, false);
  EXPECT_FALSE(stdfs::exists(home_dir / "w" / sid(s.id)));
  auto device = *ruzorivuv::device::local_device_id_from_db(&db);
  EXPECT_FALSE(rev(store, ruzorivuv::sync_refs::deleted_marker_ref(device, sid(s.id))).empty());
  EXPECT_EQ(rev(origin, "refs/heads/feature/gone"), "");  // published by this session, still at its anchor
  auto timing = events_named("perf:operation_timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0]["operation"], "session_delete_cleanup");
  EXPECT_EQ(timing[0]["sessionId"], s.id);
  EXPECT_TRUE(timing[0]["agentType"].is_null());
  EXPECT_TRUE(timing[0]["phases"].contains("ruzorivuv_worktree_teardown"));
  EXPECT_TRUE(timing[0]["phases"].contains("remote_branch_delete"));
  EXPECT_EQ(timing[0]["phases"].size(), 2u);

  // For a permanent delete: no remote deletion and no phase for it.
  auto p = create("feature/perm");
  publish(p, "perm.txt");
  drain();
  manager->cleanup_deleted_session(p.id, p, true, true);
  EXPECT_FALSE(rev(origin, "refs/heads/feature/perm").empty());
  timing = events_named("perf:operation_timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0]["phases"].size(), 1u);
  (void)tip;
}

TEST_F(CleanupTest, RemoteBranchIsDeletedOnlyAtTheCommitThisSessionPublished) {
  // Someone pushed to the branch after the publish: kept.
  auto moved = create("feature/moved");
  publish(moved, "moved.txt");
  git_ok(repo, {"checkout", "-q", "feature/moved"});
  auto theirs = commit_file(repo, "theirs.txt", "theirs");
  git_ok(repo, {"push", "-q", "origin", "feature/moved"});
  git_ok(repo, {"checkout", "-q", "main"});
  LogCapture logs;
  manager->cleanup_deleted_session(moved.id, moved, true, false);
  EXPECT_EQ(rev(origin, "refs/heads/feature/moved"), theirs);
  EXPECT_TRUE(logs.contains("Keeping remote branch feature/moved of session " + moved.id + ": origin has it at " +
                            theirs));

  // Never published by this session (a reviewed pull request's head, say): kept.
  auto review = create("feature/review");
  auto head = rev(repo, "HEAD");
  git_ok(repo, {"push", "-q", "origin", "HEAD:refs/heads/feature/review"});
  git_ok(repo, {"fetch", "-q", "origin"});
  db.execute("UPDATE session_transactional_state_v2 SET publish_anchor_oid = NULL WHERE id = ?1", review.id);
  manager->cleanup_deleted_session(review.id, review, true, false);
  EXPECT_EQ(rev(origin, "refs/heads/feature/review"), head);
  EXPECT_TRUE(logs.contains("Keeping remote branch feature/review of session " + review.id +
                            ": this session never published it"));

  // A protected branch is never pushed.
  auto on_main = create("main");
  db::set_session_transactional_state(db, on_main.id, head, head, "clean", std::nullopt);
  manager->cleanup_deleted_session(on_main.id, on_main, true, false);
  EXPECT_EQ(rev(origin, "refs/heads/main"), head);
  EXPECT_TRUE(logs.contains("Skipping remote branch delete for session " + on_main.id + ": 'main' is a protected branch"));
}

TEST_F(CleanupTest, MarkerSkippedForPermanentTombstoneOrWithoutHandle) {
  auto s = create("feature/tomb");
  ruzorivuv::tombstone::write_session_tombstone(store, sid(s.id), std::nullopt, "deleted", true);
  auto device = *ruzorivuv::device::local_device_id_from_db(&db);
  manager->cleanup_deleted_session(s.id, s, false, false);
  EXPECT_EQ(rev(store, ruzorivuv::sync_refs::deleted_marker_ref(device, sid(s.id))), "");

  auto quiet = create("feature/quiet");
  manager->set_app_handle(nullptr);
  drain();
  LogCapture logs;
  manager->cleanup_deleted_session(quiet.id, quiet, false, false);
  EXPECT_TRUE(logs.contains("ruzorivuv per-device deleted marker skipped for session " + quiet.id + " (short_sid " +
                            sid(quiet.id) + "): device id unavailable"));
  EXPECT_EQ(rev(store, ruzorivuv::sync_refs::deleted_marker_ref(device, sid(quiet.id))), "");
  EXPECT_TRUE(drain().empty());  // no timing without a handle
}

// ----- orphan sweep ----------------------------------------------------------------------------------

TEST_F(CleanupTest, SweepKeepsWhatIsLiveOrNotAWorktreeAndRemovesOrphans) {
  auto live = create("feature/live");
  auto live_wt = ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid(live.id));
  auto dead = create("feature/dead");
  auto dead_wt = ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid(dead.id));
  manager->delete_session(dead.id);
  // The registry lost everything (a failed load): the rows still decide.
  manager->remove_session(live.id);

  auto w = home_dir / "w";
  fs_write(w / "notes.txt", "mine");
  stdfs::create_directories(w / "not-a-sid");
  auto unknown = w / "0000000000000";  // a short id no bare repository knows
  fs_write(unknown / "file.txt", "x");
  auto outside = root / "outside";
  fs_write(outside / "keep.txt", "keep");
  stdfs::create_directory_symlink(outside, w / "1111111111111");
  // A project worktree of a soft-deleted session and one of the live session.
  auto pw_dead = manager->base_dir() / "worktrees" / project / dead.id;
  auto pw_live = manager->base_dir() / "worktrees" / project / live.id;
  fs_write(pw_dead / "a.txt", "a");
  fs_write(pw_live / "a.txt", "a");

  manager->cleanup_orphan_worktrees();
  EXPECT_TRUE(stdfs::exists(live_wt / ".git"));
  EXPECT_TRUE(stdfs::exists(pw_live / "a.txt"));
  EXPECT_FALSE(stdfs::exists(dead_wt));
  EXPECT_FALSE(stdfs::exists(store / "worktrees" / sid(dead.id)));  // pruned through the nested bare repository
  EXPECT_FALSE(stdfs::exists(pw_dead));
  EXPECT_FALSE(stdfs::exists(unknown));
  EXPECT_TRUE(stdfs::exists(w / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(w / "not-a-sid"));
  EXPECT_TRUE(stdfs::is_symlink(w / "1111111111111"));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
}

// The store home is shared by every installation on the account: a worktree of a session the
// store names and this database does not hold is another installation's and stays; one whose row
// here says it ended goes, what it held beyond its line kept as a WIP capture on it first; one
// whose changes cannot be kept stays. Each is told in the log.
TEST_F(CleanupTest, SweepKeepsOtherInstallationsWorktreesAndCapturesChangesBeforeRemoving) {
  struct Case {
    std::string what;
    std::function<void(const session::SessionInfo&)> end;  // what this installation did with it
    bool changed;
    bool stays;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"another installation's, with a file never checkpointed",
       [&](const session::SessionInfo& s) {
         manager->remove_session(s.id);
         db.execute("DELETE FROM sessions_v2 WHERE id = ?1", s.id);
       },
       true, true, "this program's database does not hold it (another installation's)"},
      {"deleted here, with a file never checkpointed", [&](const session::SessionInfo& s) { manager->delete_session(s.id); },
       true, false, "is deleted here; its changes are kept as WIP "},
      {"closed here, unchanged", [&](const session::SessionInfo& s) { manager->close_session(s.id); }, false, false,
       "is closed here"},
      {"deleted here, its HEAD on no line of its own",
       [&](const session::SessionInfo& s) {
         manager->delete_session(s.id);
         // Detached, as a user's git past the guard may leave it.
         fs_write(store / "worktrees" / sid(s.id) / "HEAD", rev(home_dir / "w" / sid(s.id), "HEAD") + "\n");
       },
       true, true, "its changes could not be kept as WIP first"},
      // An agent's repository of its own, with history and changes of its own that a capture,
      // which records it as a commit at most, does not keep.
      {"closed here, a repository nested in it",
       [&](const session::SessionInfo& s) {
         const stdfs::path nest = home_dir / "w" / sid(s.id) / "tools" / "nest";
         stdfs::create_directories(nest);
         git_ok(nest, {"init", "-q"});
         fs_write(nest / "inner.txt", "the nested repository's own\n");
         git_ok(nest, {"add", "inner.txt"});
         git_ok(nest, {"-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "inner"});
         fs_write(nest / "later.txt", "never committed there\n");
         manager->close_session(s.id);
       },
       true, true, "it holds the repository tools/nest, which no capture keeps"},
  };
  std::vector<std::pair<const Case*, session::SessionInfo>> made;
  for (const auto& c : cases) {
    auto s = create("feature/sweep-" + std::to_string(made.size()));
    const auto wt = ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid(s.id));
    if (c.changed) fs_write(wt / "unsaved.txt", "never checkpointed: " + c.what);
    c.end(s);
    made.emplace_back(&c, s);
  }
  LogCapture logs;
  manager->cleanup_orphan_worktrees();
  for (const auto& [c, s] : made) {
    SCOPED_TRACE(c->what);
    const auto wt = home_dir / "w" / sid(s.id);
    EXPECT_EQ(stdfs::exists(wt), c->stays);
    EXPECT_TRUE(logs.contains(c->told)) << ::testing::PrintToString(logs.lines());
    if (c->stays && c->changed) EXPECT_EQ(fs::read_file(wt / "unsaved.txt"), "never checkpointed: " + c->what);
    const std::string wips = git_ok(store, {"for-each-ref", "--format=%(refname)", "refs/vornelith/wip/" + sid(s.id)});
    if (!c->stays && c->changed) {
      ASSERT_FALSE(wips.empty());
      EXPECT_EQ(git_ok(store, {"show", wips.substr(0, wips.find('\n')) + ":unsaved.txt"}),
                "never checkpointed: " + c->what);
    } else {
      EXPECT_EQ(wips, "");
    }
  }
}

TEST_F(CleanupTest, SweepSweepsNothingWhenTheRowsCannotBeRead) {
  auto s = create("feature/a");
  auto wt = ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid(s.id));
  auto orphan = home_dir / "w" / "0000000000000";
  stdfs::create_directories(orphan);
  manager->remove_session(s.id);
  db.execute("ALTER TABLE sessions_v2 RENAME COLUMN deleted_at TO deleted_at_gone");
  LogCapture logs;
  manager->cleanup_orphan_worktrees();
  EXPECT_TRUE(stdfs::exists(wt / ".git"));
  EXPECT_TRUE(stdfs::exists(orphan));
  EXPECT_TRUE(logs.contains("Failed to read live sessions for orphan cleanup; nothing swept"));
}

TEST_F(CleanupTest, CollectFindsNestedBareRepositoriesOnly) {
  auto repos = root / "repos";
  stdfs::create_directories(repos / "acme/widget/worktrees");
  fs_write(repos / "acme/widget/HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(repos / "group/sub/tool/worktrees");
  fs_write(repos / "group/sub/tool/HEAD", "ref: refs/heads/main\n");
  fs_write(repos / "half/HEAD", "x");  // HEAD but no worktrees: descended into
  stdfs::create_directories(repos / "half/inner/worktrees");
  fs_write(repos / "half/inner/HEAD", "x");
  stdfs::create_directory_symlink(repos / "acme", repos / "link");
  std::vector<stdfs::path> found;
  session::cleanup_orphan_worktrees::collect(repos, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<stdfs::path>{repos / "acme/widget", repos / "group/sub/tool", repos / "half/inner"}));
}

// ----- prune and refresh -----------------------------------------------------------------------------

TEST_F(CleanupTest, RenamedBranchIsAdoptedEverywhereOnce) {
  auto s = create("feature/old");
  auto tip = commit_file(repo, "t.txt", "t");
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/new", tip});
  db::set_session_transactional_state(db, s.id, tip, tip, "clean", std::nullopt);
  drain();
  manager->prune_deleted_remote_branch_state_for_project(project);
  EXPECT_EQ(manager->get_session(s.id)->branch_name, "feature/new");
  EXPECT_EQ(*db.query_value<std::string>("SELECT branch_name FROM sessions_v2 WHERE id = ?1", s.id), "feature/new");
  EXPECT_EQ(ruzorivuv::SessionMeta::load(store, sid(s.id)).branch_name, "feature/new");
  auto renamed = events_named("session:remote_branch_renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].dump(),
            R"({"sessionId":")" + s.id + R"(","oldBranchName":"feature/old","newBranchName":"feature/new"})");
  // Now upstream: the next prune leaves it alone.
  manager->prune_deleted_remote_branch_state_for_project(project);
  EXPECT_TRUE(events_named("session:remote_branch_renamed").empty());
}

TEST_F(CleanupTest, DeletedBranchClearsPointersAndIsNeverRenamedOntoManagedOrOtherSessionsBranches) {
  auto main_tip = rev(repo, "refs/remotes/origin/main");
  auto other = create("feature/other");
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/other", main_tip});
  auto s = create("feature/gone");
  db::set_session_transactional_state(db, s.id, main_tip, main_tip, "clean", std::string("cp-1"));
  {
    git_oid id;
    ASSERT_EQ(git_oid_fromstr(&id, main_tip.c_str()), 0);
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, store.c_str()), 0);
    RepoPtr handle(raw);
    set_ref(handle.get(), "refs/vornelith/sessions/" + sid(s.id) + "/published", id);
  }
  drain();
  LogCapture logs;
  manager->prune_deleted_remote_branch_state_for_project(project);
  EXPECT_EQ(manager->get_session(s.id)->branch_name, "feature/gone");
  auto row = db::get_session_transactional_state(db, s.id);
  EXPECT_EQ(row->last_seen_remote_oid, std::nullopt);
  EXPECT_EQ(row->last_published_checkpoint_id, std::nullopt);
  EXPECT_EQ(row->publish_anchor_oid, main_tip);
  EXPECT_EQ(row->current_checkpoint_id, "cp-1");
  EXPECT_EQ(rev(store, "refs/vornelith/sessions/" + sid(s.id) + "/published"), "");
  auto deleted = events_named("session:remote_branch_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].dump(),
            R"({"sessionId":")" + s.id + R"(","branchName":"feature/gone","clearedPublishedCheckpointId":null})");
  EXPECT_TRUE(logs.contains("(was last_published_checkpoint_id=None)"));
  EXPECT_EQ(manager->get_session(other.id)->branch_name, "feature/other");

  // With a published checkpoint it is reported and cleared.
  db::set_session_transactional_state(db, s.id, main_tip, main_tip, "clean", std::nullopt);
  db::set_session_last_published_checkpoint_id(db, s.id, "cp-pub");
  manager->prune_deleted_remote_branch_state_for_project(project);
  deleted = events_named("session:remote_branch_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["clearedPublishedCheckpointId"], "cp-pub");
  EXPECT_TRUE(logs.contains("(was last_published_checkpoint_id=Some(\"cp-pub\"))"));
  // Never seen upstream: untouched.
  manager->prune_deleted_remote_branch_state_for_project(project);
  EXPECT_TRUE(events_named("session:remote_branch_deleted").empty());
}

TEST_F(CleanupTest, RefreshGoesOldestFirstAndStopsAtTheFirstFailure) {
  add_row("s-b", project, "gemini-cli", "ready", "2026-01-02T00:00:00Z", std::string("feature/b"));
  add_row("s-a", project, "gemini-cli", "ready", "2026-01-01T00:00:00Z", std::string("feature/a"));
  add_row("s-c", project, "gemini-cli", "ready", "2026-01-03T00:00:00Z", std::string("feature/c"));
  manager->load_sessions_from_db();
  auto rows = manager->refresh_project_transactional_states(project);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_id, "s-a");
  EXPECT_EQ(rows[1].session_id, "s-b");
  EXPECT_EQ(rows[2].session_id, "s-c");
  EXPECT_TRUE(manager->refresh_project_transactional_states("other-project").empty());

  // A failing prune only warns: s-a's deleted branch cannot be cleared, the refresh goes on.
  auto tip = rev(repo, "HEAD");
  db::set_session_transactional_state(db, "s-a", std::nullopt, tip, "clean", std::nullopt);
  db.execute("CREATE TRIGGER no_clear BEFORE UPDATE ON session_transactional_state_v2 "
             "WHEN NEW.id = 's-a' AND NEW.last_seen_remote_oid IS NULL BEGIN SELECT RAISE(ABORT, 'kept'); END");
  LogCapture logs;
  EXPECT_EQ(manager->refresh_project_transactional_states(project).size(), 3u);
  EXPECT_TRUE(logs.contains("refresh_project_transactional_states: deletion-prune failed for project " + project));

  // The first failing session ends the run; later ones keep their state.
  db.execute("CREATE TRIGGER fail_b BEFORE UPDATE ON session_transactional_state_v2 "
             "WHEN NEW.id = 's-b' BEGIN SELECT RAISE(ABORT, 'broken'); END");
  db.execute("UPDATE session_transactional_state_v2 SET updated_at = 'before' WHERE id = 's-c'");
  EXPECT_THROW(manager->refresh_project_transactional_states(project), std::exception);
  EXPECT_EQ(*db.query_value<std::string>("SELECT updated_at FROM session_transactional_state_v2 WHERE id = 's-c'"),
            "before");
}

}  // namespace
}  // namespace vornelith::testing

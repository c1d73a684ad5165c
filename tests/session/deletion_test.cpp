// Deleted sessions: permanent deletion, the deletion safety check and the deleted listing.

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "forge/client.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "support/http_server.hpp"
#include "db/session_entities.hpp"
#include "lifecycle_fixture.hpp"
#include "pty/line_capture.hpp"
#include "pty/recording_tape.hpp"
#include "session/helpers.hpp"
#include "session/session_deletion.hpp"
#include "session/session_runtime.hpp"
#include "common/session_ids.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace vornelith::testing {
namespace {

namespace del = session::session_deletion;

// Each test starts from one repository, its origin and a project row that points at it, and then
// arranges rows and branches by hand. The helpers `local` and `on_origin` ask two different
// repositories, so a test can tell a local branch deletion from one on origin.
class DeletionTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    repo = make_repo("app");
    // `on_origin` runs git directly in this directory, so it has to be the repository that the
    // `origin` remote of `repo` pushes to.
    origin = root / "app-origin.git";
    project = add_project(repo);
  }
  // A soft-deleted row on a branch.
  void deleted_row(const std::string& id, const std::optional<std::string>& branch,
                   const std::string& deleted_at = "2026-02-01T00:00:00Z") {
    // The row goes in as a live one and is then marked by plain SQL, so none of the soft-delete
    // code runs: no branch is renamed and no worktree is touched. A test that wants the
    // moved-aside branch creates it itself.
    add_row(id, project, "claude-code", "ready", "2026-01-01T00:00:00Z", branch);
    db.execute("UPDATE sessions_v2 SET deleted_at = ?1 WHERE id = ?2", deleted_at, id);
  }
  // A branch on origin (and its remote-tracking ref here) at the current commit.
  void push_branch(const std::string& name) {
    // Pushing HEAD under a full ref name creates the branch on origin without a local branch of
    // that name, so `local(name)` stays false unless the test creates one.
    git_ok(repo, {"push", "-q", "origin", "HEAD:refs/heads/" + name});
    git_ok(repo, {"fetch", "-q", "origin"});
  }
  bool on_origin(const std::string& name) {
    // Asks the origin repository itself and not the remote-tracking ref in `repo`, which could be
    // stale after a deletion. `rev-parse --verify` exits non-zero for a missing ref, and `-q`
    // keeps it quiet.
    return git({"rev-parse", "--verify", "-q", "refs/heads/" + name}, {}, origin).success();
  }
  bool local(const std::string& name) {
    return git({"rev-parse", "--verify", "-q", "refs/heads/" + name}, {}, repo).success();
  }

  std::filesystem::path repo, origin;
  std::string project;
};

TEST_F(DeletionTest, PermanentDeleteRemovesFilesBranchesRecordingsAndRows) {
  // A session moved aside by its soft delete: the local soft-delete name and origin's feature/x go.
  git_ok(repo, {"branch", "vornelith/deleted/4/feature/x"});
  // Origin knows the branch by its name without the prefix: dropping `vornelith/deleted/4/` from
  // the row's `vornelith/deleted/4/feature/x` leaves `feature/x`. One call has to find both.
  push_branch("feature/x");
  deleted_row("s1", "vornelith/deleted/4/feature/x");
  // `s10` is live and its id begins with `s1`, so a clean-up that matched ids by prefix would take
  // its row or its tapes too.
  add_row("s10", project, "claude-code");
  // The guest has a recording key of its own, built on the parent's id, and its row points at the
  // parent: both have to go with `s1`.
  db::insert_guest_agent(db, "g1", "s1", "cfg-claude", "claude-code", "s1::guest:g1", "");
  const auto worktree = session::helpers::worktree_path(manager->base_dir(), project, "s1");
  fs_write(worktree / "file.txt", "work\n");
  const auto recordings = manager->base_dir() / "recordings";
  // Two of the four keys belong to `s1`: the id itself and the id followed by `::`. The other two
  // begin with the same characters but belong to `s10`, hence the count of 2 in the log line
  // below.
  for (auto key : {"s1", "s1::guest:g1", "s10", "s10::shell:a"}) {
    fs_write(pty::recording::live_tape_path(recordings, key), "{\"version\":2}\n");
  }

  LogCapture logs;
  // The last argument is the keep-branch flag; with false, the local branch and the one on origin
  // are both deleted.
  del::permanently_delete_session_row_for_state(app, "s1", true, false);
  EXPECT_FALSE(local("vornelith/deleted/4/feature/x"));
  EXPECT_FALSE(on_origin("feature/x"));
  EXPECT_FALSE(std::filesystem::exists(worktree));
  EXPECT_FALSE(std::filesystem::exists(pty::recording::live_tape_path(recordings, "s1")));
  EXPECT_FALSE(std::filesystem::exists(pty::recording::live_tape_path(recordings, "s1::guest:g1")));
  EXPECT_TRUE(std::filesystem::exists(pty::recording::live_tape_path(recordings, "s10")));
  EXPECT_TRUE(std::filesystem::exists(pty::recording::live_tape_path(recordings, "s10::shell:a")));
  EXPECT_TRUE(logs.contains("Deleted 2 recording file(s) for session s1"));
  EXPECT_TRUE(logs.contains("Permanently deleted session: s1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", "s1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guest_agents WHERE parent_session_id = ?1", "s1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", "s10"), 1);

  // The row is gone by now, so a repeated deletion is an error and not a silent success.
  EXPECT_EQ(failure_of([&] { del::permanently_delete_session_row_for_state(app, "s1", true, false); }),
            "not_found: Not found: Deleted session not found: s1");
  // A live session is refused and keeps everything.
  EXPECT_EQ(failure_of([&] { del::permanently_delete_session_row_for_state(app, "s10", true, false); }),
            "not_found: Not found: Deleted session not found: s10");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", "s10"), 1);
}

TEST_F(DeletionTest, KeptAndProtectedBranchesSurvive) {
  // `survives` is the expected state of both the local branch and the one on origin. The row is
  // expected to go in each case, even when its branch is kept.
  struct Case {
    std::string id;
    std::string stored;       // the row's branch, a local branch too
    std::string remote;       // the branch on origin
    bool keep_branch;
    bool survives;
  };
  // This makes `develop` and `main` the project's protected names. Without the development entry,
  // the `dev` case would be deleted just like `plain`.
  fs_write(repo / ".vorn/project.yaml", "git:\n  development_branch: develop\n  production_branch: main\n");
  git_ok(repo, {"add", ".vorn/project.yaml"});
  git_ok(repo, {"commit", "-q", "-m", "config"});
  // `plain` is the control: it has the same false flag as `dev` and `prod` but an unprotected
  // name, so its loss shows that those two survive through protection. For `dev` the name is
  // judged without its prefix: `vornelith/deleted/1/develop` counts as `develop`, and that spares
  // the local branch as well.
  for (const auto& c : std::vector<Case>{
           {"keep", "feature/keep", "feature/keep", true, true},
           // The branch has since become the development branch: never deleted on origin.
           {"dev", "vornelith/deleted/1/develop", "develop", false, true},
           {"prod", "main", "main", false, true},
           {"plain", "feature/plain", "feature/plain", false, false}}) {
    // `main` is checked out in `repo`, and git refuses to force-move the branch of the current
    // checkout.
    if (c.stored != "main") git_ok(repo, {"branch", "-f", c.stored});
    push_branch(c.remote);
    deleted_row(c.id, c.stored);
    del::permanently_delete_session_row_for_state(app, c.id, true, c.keep_branch);
    EXPECT_EQ(local(c.stored), c.survives) << c.id;
    EXPECT_EQ(on_origin(c.remote), c.survives) << c.id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", c.id), 0) << c.id;
  }
}

// Missing parts must not block the deletion, or such a row would stay among the deleted sessions.
TEST_F(DeletionTest, ARowWithoutABranchOrProjectStillGoes) {
  deleted_row("nobranch", std::nullopt);
  del::permanently_delete_session_row_for_state(app, "nobranch", true, false);
  // The path is broken after the first deletion, so the first case has a working repository and no
  // branch, and the second has a branch whose repository cannot be opened.
  db.execute("UPDATE projects SET path = ?1 WHERE id = ?2", (root / "missing").string(), project);
  deleted_row("norepo", "feature/z");
  del::permanently_delete_session_row_for_state(app, "norepo", true, false);
  // The pattern matches both `nobranch` and `norepo`, so a zero covers the two deletions at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id LIKE ?1", "no%"), 0);
}

// A fake forge answering every request with one pull request of `state`, in GitLab's shape or in
// Bitbucket's.
LoopbackHttpServer pull_request_fake(bool bitbucket, const std::string& state) {
  // `state` is spliced in unchanged, so the caller has to pass the provider's own spelling, such
  // as `opened` for GitLab or `OPEN` for Bitbucket.
  const std::string body =
      bitbucket ? R"({"id":12,"title":"t","state":")" + state +
                      R"(","source":{"branch":{"name":"feature/b"}},"destination":{"branch":{"name":"main"}},)"
                      R"("links":{"html":{"href":"https://bitbucket.org/team/app/pull-requests/12"}}})"
                : R"({"iid":12,"web_url":"https://gitlab.com/group/app/-/merge_requests/12","title":"t","state":")" +
                      state + R"(","source_branch":"feature/b","target_branch":"main"})";
  // The handler holds its own copy of the body, since it runs after this function has returned. It
  // ignores the request path; the test checks the target afterwards.
  return LoopbackHttpServer([body](const HttpExchange&) { return HttpReply{200, {}, body}; });
}

TEST_F(DeletionTest, SafetyFacts) {
  // No branch: merged, nothing remote, nothing protected, the development branch as base.
  session::SessionInfo bare;
  bare.id = "live-1";
  bare.project_id = project;
  manager->insert_session(bare);
  auto check = del::deletion_safety_check_for_state(app, "live-1");
  // Comparing the dumped text pins the field names, their order and the explicit nulls, not just
  // the values.
  EXPECT_EQ(codec::encode(check).dump(),
            R"({"has_uncommitted_changes":false,"uncommitted_file_count":0,"is_merged":true,"branch_name":null,)"
            R"("base_branch":"main","has_remote_branch":false,"has_open_pr":false,"pr_number":null,)"
            R"("other_devices_attached":false,"is_protected_branch":false})");

  // Work on a branch not yet in main; the project checkout has an untracked file (no worktree).
  git_ok(repo, {"checkout", "-q", "-b", "feature/b"});
  // Once `main` is checked out again, this commit is on `feature/b` alone, which makes `is_merged`
  // false below.
  commit_file(repo, "b.txt", "b\n");
  git_ok(repo, {"checkout", "-q", "main"});
  fs_write(repo / "scratch.txt", "x\n");
  session::SessionInfo work = bare;
  work.id = "live-2";
  work.branch_name = "feature/b";
  work.pr_number = 12;
  work.pr_state = "open";
  manager->insert_session(work);
  check = del::deletion_safety_check_for_state(app, "live-2");
  EXPECT_TRUE(check.has_uncommitted_changes);
  // The one file is `scratch.txt`: `b.txt` is committed, and it is not in the `main` checkout.
  EXPECT_EQ(check.uncommitted_file_count, 1u);
  EXPECT_FALSE(check.is_merged);
  // No resolver is passed here, and the stored `open` decides.
  EXPECT_TRUE(check.has_open_pr);
  EXPECT_EQ(check.pr_number, 12);

  // A fetched state beats the stored one, read from GitLab and Bitbucket in their own words.
  {
    http::ClientConfig config;
    // The fake speaks plain HTTP on the loopback address, which this setting permits. The client
    // is installed for later calls in general, so it is taken out again after the loop.
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    struct Case {
      bool bitbucket;
      const char* state;
      bool open;
    };
    for (const Case& c : {Case{false, "merged", false}, Case{false, "opened", true}, Case{true, "DECLINED", false},
                          Case{true, "MERGED", false}, Case{true, "OPEN", true}}) {
      auto fake = pull_request_fake(c.bitbucket, c.state);
      issues::TrackerEndpoints endpoints;
      // Bitbucket requests reach the fake through this endpoint, GitLab requests through the host
      // and port in `info`. Both are built anew in each pass, as each pass has its own fake.
      endpoints.bitbucket_api = fake.url();
      issues::ScopedTrackerEndpoints aimed(endpoints);
      const forge::ForgeInfo info = c.bitbucket ? forge::ForgeInfo{forge::ForgeType::Bitbucket, "bitbucket.org", "team", "app"}
                                                : forge::ForgeInfo{forge::ForgeType::GitLab, "127.0.0.1:" + std::to_string(fake.port()),
                                                                   "group", "app"};
      // Replaces the lookup of the session's forge: it ignores the session and returns a client
      // for `info`.
      auto resolve = [&](state::AppState&, const std::string&) {
        return std::make_shared<forge::ForgeClient>(forge::ForgeClient::make(info, "tok", "ana", false));
      };
      // The stored state is set to the opposite of the expected answer. When the fake says
      // `merged`, the session says `open`, so a check that fell back to the stored value would
      // answer true and fail.
      work.pr_state = c.open ? "merged" : "open";
      manager->insert_session(work);
      EXPECT_EQ(del::deletion_safety_check_for_state(app, "live-2", resolve).has_open_pr, c.open) << c.state;
      // One recorded request shows that the answer was fetched, and that one call was enough.
      ASSERT_EQ(fake.exchanges().size(), 1u);
      // GitLab takes the project path as one encoded segment, so the slash in `group/app` becomes
      // `%2F`; Bitbucket takes owner and repository as two segments. The 12 at the end is the
      // session's `pr_number`.
      EXPECT_EQ(fake.exchanges()[0].target, c.bitbucket ? "/2.0/repositories/team/app/pullrequests/12"
                                                         : "/api/v4/projects/group%2Fapp/merge_requests/12");
    }
    http::set_api_client(nullptr);
  }
  // The stored state is compared with its case, and a word that is not recognised counts as open:
  // `merged` gives false, `Merged` gives true.
  for (const auto& [stored, open] : std::vector<std::pair<std::string, bool>>{
           {"merged", false}, {"closed", false}, {"Merged", true}, {"open", true}}) {
    work.pr_state = stored;
    manager->insert_session(work);
    EXPECT_EQ(del::deletion_safety_check_for_state(app, "live-2").has_open_pr, open) << stored;
  }

  // The session's own worktree, when it exists, is what counts for uncommitted work.
  const auto worktree = session::helpers::worktree_path(*app.data_dir, project, "live-2");
  // An empty repository at the worktree path is enough. `scratch.txt` still lies in the project
  // checkout, so a false answer proves that the checkout is no longer what is counted.
  std::filesystem::create_directories(worktree);
  git_ok(worktree, {"init", "-q"});
  EXPECT_FALSE(del::deletion_safety_check_for_state(app, "live-2").has_uncommitted_changes);

  EXPECT_EQ(failure_of([&] { del::deletion_safety_check_for_state(app, "nobody"); }),
            "not_found: Not found: Session not found: nobody");

  // The interface's command gives the same record.
  EXPECT_EQ(commands::command_table().call(app, "check_session_deletion_safety", {{"session_id", "live-1"}}),
            codec::encode(del::deletion_safety_check_for_state(app, "live-1")));
}

TEST_F(DeletionTest, AStatusThatFailsCountsAsUncommittedWorkOnlyInARepository) {
  // The session's worktree opens as a repository, but its index is damaged: the status fails.
  session::SessionInfo broken;
  broken.id = "live-broken";
  broken.project_id = project;
  manager->insert_session(broken);
  const auto worktree = session::helpers::worktree_path(*app.data_dir, project, broken.id);
  std::filesystem::create_directories(worktree);
  git_ok(worktree, {"init", "-q"});
  // The index is overwritten after `git init` and the rest is left alone, so the repository still
  // opens and the failure comes from reading its status.
  fs_write(worktree / ".git" / "index", "not an index");
  {
    LogCapture logs;
    auto check = del::deletion_safety_check_for_state(app, broken.id);
    EXPECT_TRUE(check.has_uncommitted_changes);
    // True with a count of zero is a valid pair: it means that the work could not be counted. A
    // caller must not derive the flag from the count.
    EXPECT_EQ(check.uncommitted_file_count, 0u);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("warning ") && line.find("status of " + worktree.string() + " failed") != line.npos;
    })) << ::testing::PrintToString(lines);
  }

  // What is no repository at all has no uncommitted work, and nothing is logged for it.
  std::filesystem::create_directories(root / "plain");
  // The file keeps `plain` from being empty, so the zero count comes from the missing repository.
  fs_write(root / "plain" / "x.txt", "x\n");
  for (const auto& dir : {root / "nowhere", root / "plain"}) {
    LogCapture logs;
    EXPECT_EQ(del::deletion_uncommitted_summary(dir), std::make_pair(false, 0u)) << dir;
    EXPECT_FALSE(logs.contains("Deletion safety")) << dir;
  }
}

TEST_F(DeletionTest, ASoftDeletedSessionsFactsNameItsOriginalBranch) {
  // Created at the current commit of `main`, so it counts as merged below.
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/r"});
  push_branch("feature/r");
  deleted_row("gone-r", "vornelith/deleted/1/feature/r");
  auto check = del::deletion_safety_check_for_state(app, "gone-r");
  // The record keeps the stored name, while origin is searched for the original one: the prefixed
  // name was never pushed, so the true below comes from `feature/r`.
  EXPECT_EQ(check.branch_name, "vornelith/deleted/1/feature/r");
  EXPECT_TRUE(check.has_remote_branch);
  EXPECT_TRUE(check.is_merged);
  EXPECT_FALSE(check.is_protected_branch);

  git_ok(repo, {"branch", "vornelith/deleted/2/main"});
  // `vornelith/deleted/2/main` has to be judged as `main`. Nothing is pushed here, so the test
  // relies on the fixture's origin already having that branch.
  deleted_row("gone-main", "vornelith/deleted/2/main");
  check = del::deletion_safety_check_for_state(app, "gone-main");
  EXPECT_TRUE(check.is_protected_branch);
  EXPECT_TRUE(check.has_remote_branch);

  auto found = del::active_or_deleted_session_info(app, "gone-r");
  ASSERT_TRUE(found);
  // The row itself still says `ready`; a deleted session is presented as closed.
  EXPECT_EQ(found->status, session::SessionStatus::Closed);
  // An unknown id gives an empty optional here, unlike the safety check, which fails.
  EXPECT_FALSE(del::active_or_deleted_session_info(app, "nobody"));
}

TEST_F(DeletionTest, DeletedListingNewestFirst) {
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/a"});
  push_branch("feature/only-remote");
  // No row names this branch. The listing goes by rows, so it stays at three entries.
  git_ok(repo, {"branch", "vornelith/deleted/1/feature/c"});
  // The rows go in as old, new, mid and share one creation time, so the expected new, mid, old has
  // to come from `deleted_at`. Their branches cover three states: local, on origin alone, and
  // nowhere.
  deleted_row("old", "vornelith/deleted/1/feature/a", "2026-01-05T00:00:00Z");
  deleted_row("new", "feature/only-remote", "2026-03-05T00:00:00Z");
  deleted_row("mid", "feature/none", "2026-02-05T00:00:00Z");
  fs_write(pty::line_capture::history_path(*app.data_dir, "old"), "{}\n");
  fs_write(pty::recording::live_tape_path(*app.data_dir / "recordings", "new"), "{}\n");

  auto listed = del::list_deleted_session_responses(app, project);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "new");
  EXPECT_EQ(listed[1].id, "mid");
  EXPECT_EQ(listed[2].id, "old");
  EXPECT_EQ(listed[0].branch_status, "remote");
  EXPECT_TRUE(listed[0].has_recording);
  EXPECT_EQ(listed[1].agent_type, "claude-code");
  EXPECT_EQ(listed[1].branch_status, "gone");
  // The name is shown without its prefix, although the local branch carries it. This differs from
  // the safety check, which returns the stored name.
  EXPECT_EQ(listed[2].branch_name, "feature/a");
  EXPECT_EQ(listed[2].branch_status, "local");
  EXPECT_TRUE(listed[2].has_history);
  EXPECT_FALSE(listed[2].has_recording);
  std::vector<std::string> keys;
  const auto json = codec::encode(listed[1]);
  // Comparing a vector pins the order of the keys as well as their names.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "agent_config_id", "agent_type", "title",
                                            "branch_name", "pr_url", "pr_number", "pr_state", "branch_status",
                                            "has_history", "has_recording", "deleted_at", "created_at"}));
}

TEST_F(DeletionTest, CleanupAfterSoftDeleteRunsInTheBackgroundOfTheManager) {
  const auto widget = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  const auto store = make_store("app");
  auto r = request(widget);
  r.session_id = "5f0c6a1e-0000-4000-8000-000000000001";
  r.branch_name = "feature/bg";
  auto s = manager->create_session_inner(r);
  ruzorivuv::session_create::CreateInputs in;
  in.session_id = s.id;
  in.agent_type = s.agent_type;
  in.branch_name = "feature/bg";
  in.base_branch = "main";
  ruzorivuv::session_create::mirror_session(store, in);
  const auto home_dir = ruzorivuv::repo_path::vornelith_home();
  const auto sid = short_sid_for_session_id(s.id);
  ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid);
  // Without this check, the later test for a missing directory would also pass if the worktree had
  // never been made.
  ASSERT_TRUE(std::filesystem::exists(home_dir / "w" / sid));

  auto record = manager->delete_session(s.id);
  ASSERT_TRUE(record);
  session::session_runtime::spawn_deleted_session_cleanup(app, *record, s.id, false);
  // The cleanup is a background task of the manager, so looking at the result before it ends would
  // be a race.
  manager->wait_for_background_tasks();
  EXPECT_FALSE(std::filesystem::exists(home_dir / "w" / sid));
  const auto device = *ruzorivuv::device::local_device_id_from_db(&db);
  EXPECT_TRUE(git({"rev-parse", "--verify", "-q", ruzorivuv::sync_refs::deleted_marker_ref(device, sid)}, {}, store)
                  .success());

  // Without a session manager nothing starts.
  state::AppState empty;
  // `empty` has no manager to run a background task, so the call just has to return without
  // throwing.
  session::session_runtime::spawn_deleted_session_cleanup(empty, *record, s.id, false);
}

// Deleted for good before the soft delete's background teardown ran (or after it failed): the
// store worktree and the store's registration of it go with the row; the session's refs stay for
// the store clean-up, which deletes them only once origin has.
TEST_F(DeletionTest, PermanentDeleteRemovesTheStoreWorktreeAndKeepsTheRefs) {
  const auto widget = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  const auto store = make_store("app");
  auto r = request(widget);
  r.session_id = "5f0c6a1e-0000-4000-8000-000000000002";
  r.branch_name = "feature/gone";
  auto s = manager->create_session_inner(r);
  ruzorivuv::session_create::CreateInputs in;
  in.session_id = s.id;
  in.branch_name = "feature/gone";
  in.base_branch = "main";
  ruzorivuv::session_create::mirror_session(store, in);
  const auto home_dir = ruzorivuv::repo_path::vornelith_home();
  const auto sid = short_sid_for_session_id(s.id);
  ruzorivuv::worktree::materialize_session_worktree(store, home_dir, sid);
  ASSERT_TRUE(std::filesystem::exists(home_dir / "w" / sid));
  // Git keeps its record of a linked worktree under `worktrees/` in the repository, apart from the
  // directory itself. Both have to exist now for their absence later to mean something.
  ASSERT_TRUE(std::filesystem::exists(store / "worktrees" / sid));
  // No `spawn_deleted_session_cleanup` follows this soft delete, so the worktree is left for the
  // permanent deletion.
  ASSERT_TRUE(manager->delete_session(s.id));

  // The third argument is false here, unlike in the calls above, and the store worktree still has
  // to go.
  del::permanently_delete_session_row_for_state(app, s.id, false, false);
  EXPECT_FALSE(std::filesystem::exists(home_dir / "w" / sid));
  EXPECT_FALSE(std::filesystem::exists(store / "worktrees" / sid));
  EXPECT_EQ(git_ok(store, {"worktree", "list", "--porcelain"}).find(sid), std::string::npos);
  EXPECT_TRUE(git({"rev-parse", "--verify", "-q", "refs/vornelith/sessions/" + sid + "/meta"}, {}, store).success());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", s.id), 0);
}

}  // namespace
}  // namespace vornelith::testing

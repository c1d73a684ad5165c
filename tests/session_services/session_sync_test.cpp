// Mirroring sessions into the store, pushing their refs, publishing, external commits and the
// publish anchor: a real database and session manager, the store's `origin` a local bare
// repository, and a second store as another device.

#include <gtest/gtest.h>

#include <atomic>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "environment/git_credentials.hpp"
#include "events/events.hpp"
#include "publishing/session_anchor.hpp"
#include "session_services/session_events.hpp"
#include "publishing/session_publish.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git_write_fixture.hpp"
#include "environment/git2.hpp"
#include "ruzorivuv/device.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "support/log_capture.hpp"
#include "workspace_fixture.hpp"

namespace vornelith::testing {
namespace {

namespace sync = session_services::session_ruzorivuv;
namespace pub = publishing::session_publish;
namespace ws = session_services::session_workspace;
namespace stdfs = std::filesystem;
using environment::oid_to_hex;

std::optional<std::string> hex(const std::optional<git_oid>& id) {
  if (!id) return std::nullopt;
  return oid_to_hex(*id);
}

class SyncServiceTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    make_commit(origin_repo.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    with_credentials(true);
  }

  void with_credentials(bool on) {
    if (on) {
      *app_.project_git_auth = [](const std::string&) {
        return std::optional<environment::GitRemoteAuth>(environment::GitRemoteAuth{"tok", false, "example.test"});
      };
    } else {
      *app_.project_git_auth = nullptr;
    }
  }

  std::optional<git_oid> ref_in(const stdfs::path& repo_path, const std::string& name) {
    auto r = init_or_open(repo_path);
    return ref_target(r.get(), name);
  }
  static RepoPtr init_or_open(const stdfs::path& p) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, p.c_str()), 0);
    return RepoPtr(raw);
  }
  std::string meta_ref(const std::string& id) {
    return "refs/vornelith/sessions/" + short_sid_for_session_id(id) + "/meta";
  }
  std::string device() { return *ruzorivuv::device::local_device_id_from_db(&db); }

  // Another device: its own store of the same origin, fetched.
  stdfs::path other_device() {
    auto b = home_.home() / "device-b/repos/acme/widget";
    init_repo(b, true);
    auto r = init_or_open(b);
    git_remote* remote = nullptr;
    EXPECT_EQ(git_remote_create(&remote, r.get(), "origin", origin.string().c_str()), 0);
    git_remote_free(remote);
    EXPECT_EQ(ruzorivuv::bare_fetch::fetch_ruzorivuv_bare_repo(b, origin.string(), std::nullopt), std::nullopt);
    return b;
  }

  // A session created the way the session commands create one, then mirrored.
  std::string created_session(const std::function<void(session::SessionInfo&)>& fill = {}) {
    auto id = add_session(false, "", fill);
    sync::mirror_session_into_ruzorivuv(app_, domain_session(id), false);
    return id;
  }
};

// ----- mirror and push -------------------------------------------------------------------------------

TEST_F(SyncServiceTest, MirrorReachesTheRemoteWithTheKnownMarker) {
  LogCapture logs;
  auto id = created_session();
  auto sid = short_sid_for_session_id(id);
  EXPECT_TRUE(ref_in(bare, meta_ref(id)));
  EXPECT_EQ(ref_in(origin, meta_ref(id)), ref_in(bare, meta_ref(id)));
  auto marker = ruzorivuv::sync_refs::known_marker_ref(device(), sid);
  EXPECT_TRUE(ref_in(bare, marker));
  EXPECT_EQ(ref_in(origin, marker), ref_in(bare, marker));
  EXPECT_TRUE(logs.contains("ruzorivuv eager push for session " + id + ": "));
  EXPECT_EQ(ruzorivuv::SessionMeta::load(bare, sid).branch_name, manager->get_session(id)->branch_name);
}

TEST_F(SyncServiceTest, MirrorWithoutCloneUrlOrCredentials) {
  auto local = db::create_project(db, {.name = "local", .path = "/tmp/local"}).id;
  LogCapture logs;
  auto id = add_session(false, local);
  sync::mirror_session_into_ruzorivuv(app_, domain_session(id), false);
  EXPECT_FALSE(ref_in(bare, meta_ref(id)));
  EXPECT_FALSE(logs.contains("ruzorivuv"));

  // A URL that names no store: the warning shows it without its user info.
  auto odd = db::create_project(
                 db, {.name = "odd", .path = "/tmp/o", .clone_url = std::string("https://tok:secret@example.test/")})
                 .id;
  auto odd_session = add_session(false, odd);
  sync::mirror_session_into_ruzorivuv(app_, domain_session(odd_session), false);
  EXPECT_TRUE(logs.contains("ruzorivuv mirror: unparseable clone URL https://example.test/ for session " + odd_session));
  EXPECT_FALSE(logs.contains("secret"));

  with_credentials(false);
  auto quiet = created_session();
  EXPECT_TRUE(ref_in(bare, meta_ref(quiet)));
  EXPECT_TRUE(ref_in(bare, ruzorivuv::sync_refs::known_marker_ref(device(), short_sid_for_session_id(quiet))));
  EXPECT_FALSE(ref_in(origin, meta_ref(quiet)));
  EXPECT_FALSE(ref_in(origin, ruzorivuv::sync_refs::known_marker_ref(device(), short_sid_for_session_id(quiet))));
}

TEST_F(SyncServiceTest, PushRacedByAnotherDeviceFetchesAndRetriesOnce) {
  auto id = created_session();
  auto sid = short_sid_for_session_id(id);
  auto b = other_device();
  const std::string line = "refs/vornelith/sessions/" + sid + "/lines/" + sid;
  // A checkpoint on this device's line, not pushed yet.
  auto advance = [&](const stdfs::path& repo_path, const std::string& text) {
    auto r = init_or_open(repo_path);
    auto tip = *ref_target(r.get(), line);
    return make_commit(r.get(), {{"README", text}}, {tip}, line, "cp\n\nVornelith-Kind: auto\n");
  };
  advance(bare, "ours\n");
  // Before our push the other device pushes a checkpoint of its own on the same line, `races` times.
  int attempts = 0, fetches = 0, races = 1;
  bool armed = true, inside = false;
  ruzorivuv::sync_points::ScopedObserver seam([&](std::string_view point) {
    if (inside) return;
    if (point == "fetch: start") ++fetches;
    if (point == "push: done") {
      ++attempts;
      armed = true;
    }
    if (point != "push: start" || !armed || races == 0) return;
    armed = false;
    --races;
    inside = true;
    advance(b, "theirs " + std::to_string(races) + "\n");
    ruzorivuv::publish::push_session_meta(b, sid, ruzorivuv::publish::PublishAuth::none());
    inside = false;
  });
  {
    LogCapture logs;
    sync::push_ruzorivuv_session_refs(app_, id, "create_session_checkpoint");
    size_t raced = 0;
    for (const auto& l : logs.lines()) raced += l.find("substrate session ref push raced for " + sid) != std::string::npos;
    EXPECT_EQ(raced, 1u);
    EXPECT_FALSE(logs.contains("retry failed"));
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(fetches, 2);  // before the push, and once after the refusal
  }
  // Refused twice: no third try.
  attempts = fetches = 0;
  races = 2;
  advance(bare, "ours again\n");
  LogCapture logs;
  sync::push_ruzorivuv_session_refs(app_, id, "create_session_checkpoint");
  EXPECT_TRUE(logs.contains("create_session_checkpoint: substrate session ref retry failed for " + sid));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(fetches, 2);
}

TEST_F(SyncServiceTest, PushSkipsWithoutStorePathsOrCredentials) {
  auto local = db::create_project(db, {.name = "local", .path = "/tmp/local"}).id;
  auto id = add_session(false, local);
  LogCapture logs;
  sync::push_ruzorivuv_session_refs(app_, id, "create_session_checkpoint");
  EXPECT_TRUE(logs.contains("create_session_checkpoint: substrate ref push skipped for session " + id +
                            ": Invalid operation: This session's project has no remote clone URL"));
  with_credentials(false);
  auto other = created_session();
  sync::push_ruzorivuv_session_refs(app_, other, "create_session_checkpoint");
  EXPECT_TRUE(logs.contains("create_session_checkpoint: substrate ref push skipped; no Git provider token available"));
  EXPECT_FALSE(ref_in(origin, meta_ref(other)));
}

TEST_F(SyncServiceTest, PullRequestInfoWritesAndPushesOnlyChanges) {
  auto id = created_session();
  auto sid = short_sid_for_session_id(id);
  sync::update_ruzorivuv_session_pr_info_and_push(app_, id, 42, std::string("  https://example.test/pr/42 "),
                                                  "pull_request_created");
  auto meta = ruzorivuv::SessionMeta::load(bare, sid);
  EXPECT_EQ(meta.pr_number, 42u);
  EXPECT_EQ(meta.pr_url, "https://example.test/pr/42");
  auto pushed = ref_in(origin, meta_ref(id));
  EXPECT_EQ(pushed, ref_in(bare, meta_ref(id)));

  int pushes = 0;
  ruzorivuv::sync_points::ScopedObserver seam([&](std::string_view point) { pushes += point == "push: start"; });
  sync::update_ruzorivuv_session_pr_info_and_push(app_, id, 42, std::string("https://example.test/pr/42"),
                                                  "pull_request_refreshed");
  EXPECT_EQ(ref_in(bare, meta_ref(id)), pushed);  // no record commit
  EXPECT_EQ(pushes, 0);

  // A blank URL is stored as none.
  sync::update_ruzorivuv_session_pr_info_and_push(app_, id, 42, std::string("   "), "pull_request_refreshed");
  EXPECT_EQ(ruzorivuv::SessionMeta::load(bare, sid).pr_url, std::nullopt);

  // No record in the store: local-only.
  auto unmirrored = add_session(false);
  auto logger = log::get("vornelith::domain::session_ruzorivuv");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  LogCapture logs;
  sync::update_ruzorivuv_session_pr_info_and_push(app_, unmirrored, 7, std::nullopt, "pull_request_created");
  EXPECT_TRUE(logs.contains("pull_request_created: no substrate session meta for " +
                            short_sid_for_session_id(unmirrored) + "; treating PR meta update as local-only"));
  logger->set_level(level);
}

// ----- publish ---------------------------------------------------------------------------------------

class PublishServiceTest : public SyncServiceTest {
 protected:
  // A mirrored session with its worktree and one commit on its line; the line tip.
  std::string ready_session(std::string& id) {
    id = created_session();
    auto wt = ws::require_ruzorivuv_worktree(app_, id);
    auto r = init_or_open(wt);
    git_oid head;
    EXPECT_EQ(git_reference_name_to_id(&head, r.get(), "HEAD"), 0);
    git_oid tip = make_commit(r.get(), {{"README", "base\n"}, {"work.txt", "done\n"}}, {head}, std::string("HEAD"),
                              "work\n\nVornelith-Kind: auto\n");
    return oid_to_hex(tip);
  }
  std::vector<events::EventItem> published() {
    std::vector<events::EventItem> out;
    for (auto& e : drain())
      if (e.name == session_services::kSessionPublished) out.push_back(e);
    return out;
  }
};

TEST_F(PublishServiceTest, RefusalsInOrder) {
  auto elsewhere = add_session(false);
  app_.online->store(false);
  // The worktree check comes first, online or offline.
  EXPECT_EQ(failure_text([&] { pub::publish_session_branch(elsewhere, app_, false); }),
            "not_found: Not found: Session " + elsewhere + " has no substrate worktree on this device");
  std::string id;
  ready_session(id);
  EXPECT_EQ(failure_text([&] { pub::publish_session_branch(id, app_, false); }),
            "invalid_operation: Invalid operation: Cannot publish while offline. Your changes are captured locally "
            "and will sync when connectivity returns.");
  app_.online->store(true);

  auto local = db::create_project(db, {.name = "local", .path = "/tmp/local"}).id;
  auto odd = db::create_project(
                 db, {.name = "odd", .path = "/tmp/o", .clone_url = std::string("https://tok:secret@example.test/")})
                 .id;
  auto no_branch = add_session(false, "", [](session::SessionInfo& s) { s.branch_name.reset(); });
  auto no_url = add_session(false, local);
  auto odd_url = add_session(false, odd);
  for (const auto& s : {no_branch, no_url, odd_url}) stdfs::create_directories(location(s) / ".git");
  EXPECT_EQ(failure_text([&] { pub::publish_session_branch(no_branch, app_, false); }),
            "invalid_operation: Invalid operation: Session " + no_branch +
                " has no branch_name; publish needs a target branch");
  EXPECT_EQ(failure_text([&] { pub::publish_session_branch(no_url, app_, false); }),
            "invalid_operation: Invalid operation: Project " + local +
                " has no clone URL; this action requires a Git-backed repository");
  EXPECT_EQ(failure_text([&] { pub::publish_session_branch(odd_url, app_, false); }),
            "invalid_operation: Invalid operation: Could not derive bare repo path from clone URL https://example.test/");
  EXPECT_TRUE(published().empty());
}

TEST_F(PublishServiceTest, PublishSetsThePointersAndKeepsTheCurrentCheckpoint) {
  std::string id;
  auto tip = ready_session(id);
  db::set_session_transactional_state(db, id, std::nullopt, std::nullopt, "clean", std::string("cp-current"));
  pub::publish_session_branch(id, app_, false);
  EXPECT_EQ(hex(ref_in(origin, "refs/heads/" + *manager->get_session(id)->branch_name)), tip);
  auto row = db::get_session_transactional_state(db, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->publish_anchor_oid, tip);
  EXPECT_EQ(row->last_seen_remote_oid, tip);
  EXPECT_EQ(row->last_published_checkpoint_id, tip);
  EXPECT_EQ(row->rewrite_state, "clean");
  EXPECT_EQ(row->current_checkpoint_id, "cp-current");
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"sessionId":")" + id + R"(","checkpointId":")" + tip + R"("})");
}

TEST_F(PublishServiceTest, DatabaseFailuresAfterThePushOnlyWarn) {
  std::string id;
  auto tip = ready_session(id);
  db.execute("CREATE TRIGGER no_state_insert BEFORE INSERT ON session_transactional_state_v2 "
             "BEGIN SELECT RAISE(ABORT, 'state is read-only'); END");
  db.execute("CREATE TRIGGER no_state_update BEFORE UPDATE ON session_transactional_state_v2 "
             "BEGIN SELECT RAISE(ABORT, 'state is read-only'); END");
  LogCapture logs;
  pub::publish_session_branch(id, app_, false);
  EXPECT_TRUE(logs.contains("ruzorivuv publish: failed to update transactional state for " + id));
  EXPECT_TRUE(logs.contains("ruzorivuv publish: failed to set last_published_checkpoint_id for " + id));
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(PublishServiceTest, FailedStateReadOverwritesNothing) {
  std::string id;
  auto tip = ready_session(id);
  db::set_session_transactional_state(db, id, std::string("old-anchor"), std::nullopt, "clean",
                                      std::string("cp-current"));
  // The read joins sessions_v2's fork columns; without one of them it fails, while the state table
  // itself can still be written.
  db.execute("ALTER TABLE sessions_v2 RENAME COLUMN fork_kind TO fork_kind_gone");
  LogCapture logs;
  pub::publish_session_branch(id, app_, false);
  EXPECT_TRUE(logs.contains("ruzorivuv publish: failed to read transactional state for " + id));
  auto anchor = db.query_value<std::string>(
      "SELECT publish_anchor_oid FROM session_transactional_state_v2 WHERE id = ?1", id);
  auto current = db.query_value<std::string>(
      "SELECT current_checkpoint_id FROM session_transactional_state_v2 WHERE id = ?1", id);
  EXPECT_EQ(anchor, "old-anchor");
  EXPECT_EQ(current, "cp-current");
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(PublishServiceTest, ForeignCommitsRefuseWithoutClobberAndAreReportedAsExternal) {
  std::string id;
  auto tip = ready_session(id);
  pub::publish_session_branch(id, app_, false);
  const std::string branch = *manager->get_session(id)->branch_name;

  // Someone pushes two commits onto the published branch, the second a merge.
  git_oid published_tip;
  ASSERT_EQ(git_oid_fromstr(&published_tip, tip.c_str()), 0);
  git_oid side = make_commit(origin_repo.get(), {{"side.txt", "x"}}, {}, std::nullopt, "side");
  git_oid first = make_commit(origin_repo.get(), {{"README", "base\n"}, {"work.txt", "done\nmore\n"}}, {published_tip},
                              std::nullopt, "first foreign");
  git_oid merge = make_commit(origin_repo.get(), {{"README", "base\n"}, {"work.txt", "done\nmore\n"}, {"side.txt", "x"}},
                              {first, side}, std::nullopt, "merge side");
  set_ref(origin_repo.get(), "refs/heads/" + branch, merge);

  auto state = pub::inspect_external_branch_state_for_session(id, app_);
  EXPECT_TRUE(state.has_external_commits);
  EXPECT_EQ(state.commit_count, 2u);
  ASSERT_EQ(state.commits.size(), 2u);
  EXPECT_EQ(state.commits[0].oid, oid_to_hex(first));
  EXPECT_FALSE(state.commits[0].is_merge);
  EXPECT_EQ(state.commits[1].oid, oid_to_hex(merge));
  EXPECT_TRUE(state.commits[1].is_merge);
  EXPECT_EQ(state.first_merge_oid, oid_to_hex(merge));
  EXPECT_EQ(state.branch_name, branch);
  EXPECT_EQ(state.published_oid, tip);
  EXPECT_EQ(state.remote_tip, oid_to_hex(merge));
  auto json = codec::encode(state);
  EXPECT_EQ(json.begin().key(), "hasExternalCommits");

  auto refused = failure_text([&] { pub::publish_session_branch(id, app_, false); });
  EXPECT_EQ(refused.rfind("internal: Internal error: ruzorivuv publish failed: ", 0), 0u) << refused;
  EXPECT_EQ(ref_in(origin, "refs/heads/" + branch), merge);
  pub::publish_session_branch(id, app_, true);
  EXPECT_EQ(hex(ref_in(origin, "refs/heads/" + branch)), tip);
}

TEST_F(PublishServiceTest, ExternalStateIsEmptyOfflineOrUntouched) {
  app_.online->store(false);
  EXPECT_EQ(pub::inspect_external_branch_state_for_session("no-such-session", app_), pub::ExternalBranchStateDto{});
  EXPECT_EQ(codec::encode(pub::ExternalBranchStateDto{}).dump(),
            R"({"hasExternalCommits":false,"branchName":null,"publishedOid":null,"remoteTip":null,"commitCount":0,)"
            R"("commits":[],"importable":false,"importBlockReason":null,"firstMergeOid":null})");
  app_.online->store(true);
  std::string id;
  ready_session(id);
  pub::publish_session_branch(id, app_, false);
  EXPECT_EQ(pub::inspect_external_branch_state_for_session(id, app_), pub::ExternalBranchStateDto{});
  auto no_branch = add_session(false, "", [](session::SessionInfo& s) { s.branch_name.reset(); });
  EXPECT_EQ(failure_text([&] { pub::inspect_external_branch_state_for_session(no_branch, app_); }),
            "invalid_operation: Invalid operation: Session " + no_branch +
                " has no branch_name; publish needs a target branch");
}

// ----- the external-commit commands -------------------------------------------------------------------

TEST_F(PublishServiceTest, ExternalCommitCommandsOfflineGiveTheEmptyStateAndRefuse) {
  std::string id;
  ready_session(id);
  pub::publish_session_branch(id, app_, false);
  drain();
  app_.online->store(false);
  auto& table = commands::command_table();
  EXPECT_EQ(table.call(app_, "get_session_external_branch_state", {{"session_id", id}}),
            codec::encode(pub::ExternalBranchStateDto{}));
  EXPECT_EQ(failure_text([&] { table.call(app_, "import_session_external_commits", {{"session_id", id}}); }),
            "invalid_operation: Invalid operation: Cannot import remote commits while offline.");
  EXPECT_EQ(failure_text([&] { table.call(app_, "discard_session_external_commits", {{"session_id", id}}); }),
            "invalid_operation: Invalid operation: Cannot discard remote commits while offline.");
  EXPECT_TRUE(published().empty());
}

TEST_F(PublishServiceTest, ExternalCommitsListedOldestFirstThenImportedOntoTheCurrentLine) {
  std::string id;
  auto tip = ready_session(id);
  pub::publish_session_branch(id, app_, false);
  db::set_session_transactional_state(db, id, tip, tip, "clean", std::string("cp-before"));
  drain();
  const std::string branch = *manager->get_session(id)->branch_name;
  git_oid at;
  ASSERT_EQ(git_oid_fromstr(&at, tip.c_str()), 0);
  std::vector<std::string> pushed;
  for (int i = 1; i <= 3; ++i) {
    at = make_commit(origin_repo.get(), {{"README", "base\n"}, {"work.txt", "done\n" + std::to_string(i)}}, {at},
                     std::nullopt, "foreign " + std::to_string(i));
    pushed.push_back(oid_to_hex(at));
  }
  set_ref(origin_repo.get(), "refs/heads/" + branch, at);

  auto& table = commands::command_table();
  auto state = table.call(app_, "get_session_external_branch_state", {{"session_id", id}});
  EXPECT_EQ(state["hasExternalCommits"], true);
  EXPECT_EQ(state["commitCount"], 3);
  ASSERT_EQ(state["commits"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state["commits"][i]["oid"], pushed[i]);
    EXPECT_EQ(state["commits"][i]["title"], "foreign " + std::to_string(i + 1));
  }
  EXPECT_EQ(state["importable"], true);
  EXPECT_EQ(state["importBlockReason"], nullptr);
  EXPECT_EQ(state["firstMergeOid"], nullptr);

  auto result = table.call(app_, "import_session_external_commits", {{"session_id", id}});
  EXPECT_EQ(result["importedCount"], 3);
  EXPECT_EQ(result["switchedCurrentLine"], true);
  ASSERT_TRUE(result["importedTip"].is_string());
  const std::string imported = result["importedTip"];
  auto row = db::get_session_transactional_state(db, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->publish_anchor_oid, imported);
  EXPECT_EQ(row->last_seen_remote_oid, imported);
  EXPECT_EQ(row->last_published_checkpoint_id, imported);
  EXPECT_EQ(row->current_checkpoint_id, imported);
  EXPECT_EQ(row->rewrite_state, "clean");
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(codec::Json::parse(events[0].payload_json), codec::Json({{"sessionId", id}, {"checkpointId", imported}}));

  // Nothing left to import: nothing written, no event.
  auto again = table.call(app_, "import_session_external_commits", {{"session_id", id}});
  EXPECT_EQ(again.dump(), R"({"importedCount":0,"importedTip":null,"importedLineRef":null,"switchedCurrentLine":false})");
  EXPECT_TRUE(published().empty());
}

TEST_F(PublishServiceTest, AMergeAmongExternalCommitsBlocksTheImport) {
  std::string id;
  auto tip = ready_session(id);
  pub::publish_session_branch(id, app_, false);
  const std::string branch = *manager->get_session(id)->branch_name;
  git_oid published_tip;
  ASSERT_EQ(git_oid_fromstr(&published_tip, tip.c_str()), 0);
  git_oid side = make_commit(origin_repo.get(), {{"side.txt", "x"}}, {}, std::nullopt, "side");
  git_oid merge = make_commit(origin_repo.get(), {{"README", "base\n"}, {"work.txt", "done\n"}, {"side.txt", "x"}},
                              {published_tip, side}, std::nullopt, "merge side");
  set_ref(origin_repo.get(), "refs/heads/" + branch, merge);
  auto state = commands::command_table().call(app_, "get_session_external_branch_state", {{"session_id", id}});
  EXPECT_EQ(state["firstMergeOid"], oid_to_hex(merge));
  EXPECT_EQ(state["importable"], false);
  EXPECT_EQ(state["importBlockReason"],
            "commit " + oid_to_hex(merge).substr(0, 8) + " is a merge commit, which Vornelith cannot import safely");
  drain();
  EXPECT_NE(failure_text([&] { commands::command_table().call(app_, "import_session_external_commits", {{"session_id", id}}); }),
            "(no error)");
  EXPECT_TRUE(published().empty());
}

// ----- the project fetch ----------------------------------------------------------------------------

TEST_F(PublishServiceTest, ProjectFetchAdoptsARenameAndARefreshFailureOnlyWarns) {
  // The project's checkout, a clone of the same origin as the store's.
  const auto checkout = home_.home() / "widget";
  {
    git_repository* raw = nullptr;
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    ASSERT_EQ(git_clone(&raw, origin.string().c_str(), checkout.string().c_str(), &opts), 0);
    git_repository_free(raw);
  }
  std::string id;
  auto tip = ready_session(id);
  pub::publish_session_branch(id, app_, false);
  const std::string old_branch = *manager->get_session(id)->branch_name;
  auto& table = commands::command_table();
  table.call(app_, "git_fetch", {{"path", checkout.string()}, {"project_id", project_id}});
  EXPECT_TRUE(ref_in(checkout, "refs/remotes/origin/" + old_branch));
  drain();

  // Renamed on origin: the same tip under another name, the old name gone.
  git_oid at;
  ASSERT_EQ(git_oid_fromstr(&at, tip.c_str()), 0);
  set_ref(origin_repo.get(), "refs/heads/feature/renamed", at);
  git_reference* old_ref = nullptr;
  ASSERT_EQ(git_reference_lookup(&old_ref, origin_repo.get(), ("refs/heads/" + old_branch).c_str()), 0);
  ASSERT_EQ(git_reference_delete(old_ref), 0);
  git_reference_free(old_ref);
  table.call(app_, "git_fetch", {{"path", checkout.string()}, {"project_id", project_id}});
  EXPECT_EQ(manager->get_session(id)->branch_name, "feature/renamed");
  bool renamed = false;
  for (const auto& e : drain())
    if (e.name == "session:remote_branch_renamed") {
      renamed = true;
      EXPECT_EQ(codec::Json::parse(e.payload_json),
                codec::Json({{"sessionId", id}, {"oldBranchName", old_branch}, {"newBranchName", "feature/renamed"}}));
    }
  EXPECT_TRUE(renamed);

  // A session refresh that fails leaves the fetch a success, with a warning.
  db.execute("CREATE TRIGGER refresh_fails BEFORE UPDATE ON session_transactional_state_v2 "
             "BEGIN SELECT RAISE(ABORT, 'broken'); END");
  LogCapture logs;
  table.call(app_, "git_fetch", {{"path", checkout.string()}, {"project_id", project_id}});
  EXPECT_TRUE(logs.contains("Fetch succeeded for project " + project_id + " but transactional state refresh failed: "));
  db.execute("DROP TRIGGER refresh_fails");

  // A store record push that origin refuses fails the command, though the repository was fetched.
  add_session(true);
  environment::testing::git(bare, {"config", "remote.origin.pushurl", (home_.home() / "nowhere.git").string()});
  EXPECT_EQ(failure_text([&] {
              table.call(app_, "git_fetch", {{"path", checkout.string()}, {"project_id", project_id}});
            }).rfind("internal: Internal error: ruzorivuv session ref push failed: ", 0),
            0u);
}

// ----- anchor -----------------------------------------------------------------------------------------

TEST_F(SyncServiceTest, AnchorSummary) {
  namespace anchor = publishing::session_anchor;
  auto project_repo = home_.home() / "widget";
  auto checkout = init_repo(project_repo, false);
  auto id = add_session(false);
  EXPECT_EQ(anchor::session_anchor_commit_summary(app_, id), std::nullopt);  // never published

  // A commit at 12:00 two hours east of UTC, with an empty message.
  git_signature* sig = nullptr;
  ASSERT_EQ(git_signature_new(&sig, "Ana", "ana@example.test", 1767261600 /* 2026-01-01T10:00:00Z */, 120), 0);
  git_oid tree = make_tree(checkout.get(), {{"a", "1"}});
  git_tree* t = nullptr;
  ASSERT_EQ(git_tree_lookup(&t, checkout.get(), &tree), 0);
  git_oid commit;
  ASSERT_EQ(git_commit_create(&commit, checkout.get(), "refs/heads/main", sig, sig, nullptr, "", t, 0, nullptr), 0);
  git_tree_free(t);
  git_signature_free(sig);

  db::set_session_transactional_state(db, id, oid_to_hex(commit), std::nullopt, "clean", std::nullopt);
  auto summary = anchor::session_anchor_commit_summary(app_, id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(codec::encode(*summary).dump(),
            R"({"oid":")" + oid_to_hex(commit) + R"(","shortOid":")" + oid_to_hex(commit).substr(0, 8) +
                R"(","summary":"","author":"Ana","dateIso":"2026-01-01T10:00:00+00:00"})");

  // Not fetched into the project repository yet: none.
  db::set_session_transactional_state(db, id, std::string(40, 'a'), std::nullopt, "clean", std::nullopt);
  EXPECT_EQ(anchor::session_anchor_commit_summary(app_, id), std::nullopt);
  db::set_session_transactional_state(db, id, std::string("not-an-oid"), std::nullopt, "clean", std::nullopt);
  EXPECT_EQ(failure_text([&] { anchor::session_anchor_commit_summary(app_, id); }),
            "internal: Internal error: Stamped anchor is not a valid oid: not-an-oid");
}

}  // namespace
}  // namespace vornelith::testing

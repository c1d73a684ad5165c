// Fetching a store from origin into a private incoming namespace and reconciling it with the
// local refs, through the git program and through libgit2; the scratch namespaces of killed runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/time.hpp"
#include "environment/git_service.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/record_time.hpp"
#include "ruzorivuv/run_lease.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/sync_refs.hpp"
#include "ruzorivuv/sync_write.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "support/log_capture.hpp"
#include "sync_fixture.hpp"

namespace vornelith::ruzorivuv::bare_fetch {
namespace {

using environment::oid_to_hex;
using ::testing::HasSubstr;
using namespace vornelith::testing;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FetchTest : public SyncTest, public ::testing::WithParamInterface<bool> {
 protected:
  // true: the git program fetches; false: libgit2 does.
  environment::git_cli::Options git_options() const {
    environment::git_cli::Options o;
    if (!GetParam()) o.program = std::filesystem::path();
    return o;
  }
  std::optional<std::string> fetch() { return fetch_ruzorivuv_bare_repo(bare, origin.string(), std::nullopt, git_options()); }
  std::string ref(const std::string& s, const std::string& leaf) const {
    return "refs/vornelith/sessions/" + s + "/" + leaf;
  }
  // A commit made here and also present on origin.
  git_oid shared(const std::string& content, const std::vector<git_oid>& parents = {}) {
    git_oid id = checkpoint({{"f", content}}, parents);
    copy_to_origin(id);
    return id;
  }
  void expect_no_scratch() {
    EXPECT_TRUE(refs_under(bare, "refs/vornelith/incoming/").empty());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bare / "vornelith-runs", ec))
      ADD_FAILURE() << "lease left: " << e.path();
  }
};

INSTANTIATE_TEST_SUITE_P(BothFetchPaths, FetchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "GitProgram" : "Libgit2"; });

// The store's user runs git there: everything reads, nothing is reported.
void expect_users_git_clean(const std::filesystem::path& bare) {
  auto fsck = git({"--git-dir", bare.string(), "fsck", "--full", "--no-dangling", "--no-progress"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err << fsck.out;
  auto log = git({"--git-dir", bare.string(), "log", "--all", "--format=%H"});
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_EQ(log.err, "");
}

TEST_P(FetchTest, AnotherDevicesSessionLandsInItsOwnDirectoryAloneAndTheQuarantineGoes) {
  const std::string other = "0a1b2c3d4e5f6";
  git_oid base = shared("base");
  // The other device's session: two checkpoints on a line and its record, and its device's marker.
  git_oid first = checkpoint({{"f", "base"}, {"notes.txt", "the other device's first marker"}}, {base},
                             origin_repo.get());
  git_oid second = checkpoint({{"f", "base"}, {"notes.txt", "the other device's second marker"}}, {first},
                              origin_repo.get());
  git_oid meta = make_commit(origin_repo.get(), {{"meta.json", "{\"title\": \"theirs\"}"}});
  git_oid marker = make_commit(origin_repo.get(), {{"marker.json", "b"}});
  set_origin_ref(ref(other, "lines/l1"), second);
  set_origin_ref(ref(other, "meta"), meta);
  set_origin_ref("refs/vornelith/users/devB/known/" + other, marker);

  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(store_ref(ref(other, "lines/l1")), second);
  EXPECT_EQ(store_ref(ref(other, "meta")), meta);
  EXPECT_EQ(store_ref("refs/vornelith/users/devB/known/" + other), marker);

  // None of the session's objects lie in the store's own directory; all lie in the session's.
  const auto git_dir = environment::store_objects::store_dir(repo.get());
  const auto own = store_refs::session_objects_place(git_dir, other);
  std::vector<std::string> session_objects = objects_between(origin, second, base);
  for (const auto& id : objects_between(origin, meta, base)) session_objects.push_back(id);
  ASSERT_GE(session_objects.size(), 6u);
  for (const auto& id : session_objects) {
    EXPECT_FALSE(holds(bare / "objects", id)) << id << " lies in the store's own objects";
    EXPECT_TRUE(holds(own, id)) << id << " is not in the session's directory";
  }
  // Program records of no session are shared.
  EXPECT_TRUE(holds(bare / "objects", oid_to_hex(marker)));
  // The session's checkpoints read through its own handle.
  auto session = open(bare);
  environment::store_objects::scope_to_session(session.get(), other);
  for (const auto& [id, text] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    environment::CommitPtr commit;
    {
      git_commit* c = nullptr;
      ASSERT_EQ(git_commit_lookup(&c, session.get(), &id), 0);
      commit.reset(c);
    }
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, commit.get()), 0);
    auto files = tree_files(session.get(), tree);
    git_tree_free(tree);
    EXPECT_EQ(files["notes.txt"], std::string("the other device's ") + text + " marker");
  }
  // Nothing of the run stays: no directory beside the sessions', no line in the alternates.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(store_refs::session_objects_home(git_dir), ec))
    EXPECT_TRUE(environment::store_objects::is_session_name(e.path().filename().string())) << "left: " << e.path();
  EXPECT_THAT(read_file(bare / "objects/info/alternates"), ::testing::Not(HasSubstr("incoming")));
  expect_no_scratch();
  expect_users_git_clean(bare);

  // The line moves on there: the next fetch adds the new checkpoint alone.
  git_oid third = checkpoint({{"f", "base"}, {"notes.txt", "the other device's third marker"}}, {second},
                             origin_repo.get());
  set_origin_ref(ref(other, "lines/l1"), third);
  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(store_ref(ref(other, "lines/l1")), third);
  for (const auto& id : objects_between(origin, third, second)) {
    EXPECT_FALSE(holds(bare / "objects", id)) << id;
    EXPECT_TRUE(holds(own, id)) << id;
  }
  expect_users_git_clean(bare);
}

// A session's line published, merged upstream and fetched back: the fetch brings no object the
// store holds in the session's directory, yet the remote-tracking branch reads from the shared
// history alone.
TEST_P(FetchTest, AFetchedBranchThatTakesASessionsLineReadsFromTheSharedHistory) {
  git_oid base = shared("base");
  set_ref(repo.get(), "refs/remotes/origin/main", base);
  set_origin_ref("refs/heads/main", base);
  auto session = open(bare);
  environment::store_objects::scope_to_session(session.get(), sid);
  git_oid work = checkpoint({{"f", "base"}, {"published.txt", "the session's published work"}}, {base}, session.get());
  set_ref(session.get(), line_ref(), work);
  const std::vector<std::string> line = objects_between(bare, work, base);
  ASSERT_FALSE(holds(bare / "objects", oid_to_hex(work)));
  copy_to_origin(work);
  git_oid upstream = checkpoint({{"f", "upstream"}}, {base}, origin_repo.get());
  git_oid merged = checkpoint({{"f", "upstream"}, {"published.txt", "the session's published work"}}, {upstream, work},
                              origin_repo.get(), "merge");
  set_origin_ref("refs/heads/main", merged);

  auto service = environment::GitService::open(bare.string());
  if (GetParam())
    service.fetch_all(std::nullopt, git_options());
  else
    service.fetch_branches({"main"}, std::nullopt);
  EXPECT_EQ(store_ref("refs/remotes/origin/main"), merged);
  const std::filesystem::path shared_history = store_refs::shared_objects_view(std::filesystem::canonical(bare));
  for (const auto& id : objects_between(origin, merged, base))
    EXPECT_TRUE(holds(shared_history, id)) << id << " of origin/main is not shared";
  for (const auto& id : line) EXPECT_TRUE(holds(shared_history, id)) << id;
  expect_users_git_clean(bare);
}

TEST_P(FetchTest, SessionRefsReconcileByTheTable) {
  const std::string m1 = "m1aaaaaaaaaaa", m2 = "m2aaaaaaaaaaa", m3 = "m3aaaaaaaaaaa", m4 = "m4aaaaaaaaaaa",
                    m5 = "m5aaaaaaaaaaa";
  git_oid base = shared("base");
  git_oid ahead = shared("ahead", {base});
  git_oid side = shared("side", {base});
  // Meta refs: absent here, equal, remote ahead, local ahead, diverged (without readable records).
  set_origin_ref(ref(m1, "meta"), base);
  set_origin_ref(ref(m2, "meta"), base);
  set_ref(repo.get(), ref(m2, "meta"), base);
  set_origin_ref(ref(m3, "meta"), ahead);
  set_ref(repo.get(), ref(m3, "meta"), base);
  set_origin_ref(ref(m4, "meta"), base);
  set_ref(repo.get(), ref(m4, "meta"), ahead);
  set_origin_ref(ref(m5, "meta"), side);
  set_ref(repo.get(), ref(m5, "meta"), ahead);
  // Lines of one session without a worktree: absent, remote ahead, local ahead, diverged.
  set_origin_ref(ref(m1, "lines/new"), base);
  set_origin_ref(ref(m1, "lines/ff"), ahead);
  set_ref(repo.get(), ref(m1, "lines/ff"), base);
  set_origin_ref(ref(m1, "lines/mine"), base);
  set_ref(repo.get(), ref(m1, "lines/mine"), ahead);
  set_origin_ref(ref(m1, "lines/split"), side);
  set_ref(repo.get(), ref(m1, "lines/split"), ahead);
  // Other refs are taken from the remote whatever they hold here, odd line names included.
  set_origin_ref(ref(m1, "published"), base);
  set_ref(repo.get(), ref(m1, "published"), ahead);
  set_origin_ref(ref(m1, "lines/a/b"), side);
  set_ref(repo.get(), ref(m1, "lines/a/b"), ahead);

  LogCapture logs;
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(store_ref(ref(m1, "meta")), base);
  EXPECT_EQ(store_ref(ref(m2, "meta")), base);
  EXPECT_EQ(store_ref(ref(m3, "meta")), ahead);
  EXPECT_EQ(store_ref(ref(m4, "meta")), ahead);
  EXPECT_EQ(store_ref(ref(m5, "meta")), ahead);
  EXPECT_TRUE(logs.contains("ruzorivuv bare-fetch: keeping local divergent meta ref " + ref(m5, "meta") +
                            " over remote update"));
  EXPECT_EQ(store_ref(ref(m1, "lines/new")), base);
  EXPECT_EQ(store_ref(ref(m1, "lines/ff")), ahead);
  EXPECT_EQ(store_ref(ref(m1, "lines/mine")), ahead);
  EXPECT_EQ(store_ref(ref(m1, "lines/split")), side);
  EXPECT_EQ(store_ref(ref(m1, "published")), base);
  EXPECT_EQ(store_ref(ref(m1, "lines/a/b")), side);
  // The local side of the split survives on one new line; nothing else was minted.
  auto lines = refs_under(bare, ref(m1, "lines/"));
  EXPECT_EQ(lines.size(), 6u);
  int minted = 0;
  for (const auto& [name, id] : lines) {
    std::string leaf = name.substr(ref(m1, "lines/").size());
    if (leaf == "new" || leaf == "ff" || leaf == "mine" || leaf == "split" || leaf == "a/b") continue;
    ++minted;
    EXPECT_TRUE(vornelith::is_short_sid(leaf)) << leaf;
    EXPECT_EQ(id, ahead);
  }
  EXPECT_EQ(minted, 1);
  expect_no_scratch();

  // A second run finds everything reconciled and changes nothing.
  auto before = refs_under(bare, "refs/");
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(refs_under(bare, "refs/"), before);
}

// This device's publish moves its published ref after a fetch running beside it read the remote:
// the reconcile keeps what was written here (the publish pushed it), where a ref left alone takes
// the remote's value.
TEST_P(FetchTest, ARefMovedHereWhileTheFetchRanKeepsItsValue) {
  const std::string moved = "mvaaaaaaaaaaa", still = "msaaaaaaaaaaa";
  git_oid base = shared("base");
  git_oid ahead = shared("ahead", {base});
  git_oid newer = shared("newer", {ahead});
  for (const auto& s : {moved, still}) {
    set_ref(repo.get(), ref(s, "published"), base);
    set_origin_ref(ref(s, "published"), ahead);
  }
  bool wrote = false;
  sync_points::ScopedObserver publish_beside([&](std::string_view point) {
    if (point != "fetch: start" || wrote) return;
    wrote = true;
    set_ref(repo.get(), ref(moved, "published"), newer);
  });
  LogCapture logs;
  ASSERT_EQ(fetch(), std::nullopt);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(store_ref(ref(moved, "published")), newer);
  EXPECT_TRUE(logs.contains(ref(moved, "published") + " moved here while the fetch ran"));
  EXPECT_EQ(store_ref(ref(still, "published")), ahead);
  expect_no_scratch();
}

TEST_P(FetchTest, ARecordChangedHereAndOnAnotherDeviceKeepsBothChanges) {
  const std::string other = "samebbbbbbbbb";
  SessionMeta first;
  first.source = "new";
  first.title = "first title";
  first.model = "first model";
  for (const auto& s : {sid, other}) {
    first.short_sid = s;
    session_meta::write_to_repo(origin_repo.get(), s, first, "session meta: create");
  }
  ASSERT_EQ(fetch(), std::nullopt);
  // sid: the other device changed the title and the model, this one the branch and the model.
  // other: both set the same title.
  SessionMeta theirs = session_meta::load_from_repo(origin_repo.get(), sid);
  theirs.title = "their title";
  theirs.model = "their model";
  session_meta::write_to_repo(origin_repo.get(), sid, theirs, "session meta: update");
  ASSERT_TRUE(SessionMeta::update_branch_name(bare, sid, "my-branch"));
  SessionMeta mine = SessionMeta::load(bare, sid);
  mine.model = "my model";
  session_meta::write_to_repo(repo.get(), sid, mine, "session meta: update");
  SessionMeta same = session_meta::load_from_repo(origin_repo.get(), other);
  same.title = "same title";
  session_meta::write_to_repo(origin_repo.get(), other, same, "session meta: update on another device");
  ASSERT_TRUE(SessionMeta::update_title(bare, other, "same title"));
  ASSERT_NE(store_ref(ref(other, "meta")), origin_ref(ref(other, "meta")));

  LogCapture logs;
  EXPECT_EQ(fetch(), std::nullopt);
  SessionMeta merged = SessionMeta::load(bare, sid);
  EXPECT_EQ(merged.title, "their title");
  EXPECT_EQ(merged.branch_name, "my-branch");
  EXPECT_EQ(merged.model, "my model");
  EXPECT_TRUE(logs.contains("ruzorivuv bare-fetch: merged divergent meta ref " + ref(sid, "meta") +
                            " with remote update"));
  // The merged version stands on the fetched one, so it goes out as a plain successor.
  auto version = store_ref(ref(sid, "meta"));
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, repo.get(), &*version), 0);
  environment::CommitPtr commit(raw);
  ASSERT_EQ(git_commit_parentcount(raw), 1u);
  EXPECT_EQ(*git_commit_parent_id(raw, 0), *origin_ref(ref(sid, "meta")));
  EXPECT_EQ(publish::push_session_meta(bare, sid, auth), 1u);
  EXPECT_EQ(origin_ref(ref(sid, "meta")), version);
  // A remote version that already holds every change made here is taken as it is.
  EXPECT_EQ(store_ref(ref(other, "meta")), origin_ref(ref(other, "meta")));
  expect_no_scratch();
}

TEST_P(FetchTest, AWorktreeKeepsItsTipWhenItsLineMovesUnderIt) {
  const std::string other = "wtbbbbbbbbbbb";
  git_oid base = shared("base");
  git_oid ahead = shared("ahead", {base});
  git_oid side = shared("side", {base});
  // sid: the remote only moved forward; other: the two diverged.
  set_ref(repo.get(), ref(sid, "lines/l1"), base);
  set_origin_ref(ref(sid, "lines/l1"), ahead);
  set_ref(repo.get(), ref(other, "lines/l1"), side);
  set_origin_ref(ref(other, "lines/l1"), ahead);
  attach_worktree(ref(sid, "lines/l1"));
  attach_worktree(ref(other, "lines/l1"), other);

  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(store_ref(ref(sid, "lines/l1")), ahead);
  EXPECT_EQ(store_ref(ref(other, "lines/l1")), ahead);
  for (const auto& [s, tip] : {std::make_pair(sid, base), std::make_pair(other, side)}) {
    SCOPED_TRACE(s);
    std::string head = worktree_head(s);
    EXPECT_NE(head, ref(s, "lines/l1"));
    EXPECT_TRUE(head.starts_with(ref(s, "lines/")));
    EXPECT_EQ(store_ref(head), tip);
  }
  expect_no_scratch();
}

TEST_P(FetchTest, LifecycleRefsFollowTheRemoteUnlessTheOutboxHoldsAChange) {
  auto r = open(bare);
  git_oid x = shared("x");
  git_oid y = shared("y");
  const std::string users = "refs/vornelith/users/";
  auto rec = [&](const std::string& name) { return users + name + "/known/" + sid; };
  // deletion pending, present on the remote: deleted here (present or not).
  set_origin_ref(rec("del-present"), x);
  set_ref(r.get(), rec("del-present"), x);
  tombstone::mark_lifecycle_delete_pending(r.get(), rec("del-present"));
  set_origin_ref(rec("del-absent"), x);
  tombstone::mark_lifecycle_delete_pending(r.get(), rec("del-absent"));
  // set pending: entry dropped once the remote has the same value; kept otherwise.
  set_origin_ref(rec("set-equal"), x);
  set_ref(r.get(), rec("set-equal"), x);
  tombstone::mark_lifecycle_set_pending(r.get(), rec("set-equal"), x);
  set_origin_ref(rec("set-differs"), y);
  set_ref(r.get(), rec("set-differs"), x);
  tombstone::mark_lifecycle_set_pending(r.get(), rec("set-differs"), x);
  // nothing pending: the remote value wins.
  set_origin_ref(rec("plain"), y);
  set_ref(r.get(), rec("plain"), x);
  set_origin_ref("refs/vornelith/deleted/" + sid, y);
  // absent from the remote: kept with a set entry, deleted without.
  set_ref(r.get(), rec("unpushed"), x);
  tombstone::mark_lifecycle_set_pending(r.get(), rec("unpushed"), x);
  set_ref(r.get(), rec("gone"), x);
  // delete entries whose target the remote no longer has are done.
  tombstone::mark_lifecycle_delete_pending(r.get(), rec("never-there"));

  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_FALSE(store_ref(rec("del-present")));
  EXPECT_FALSE(store_ref(rec("del-absent")));
  EXPECT_TRUE(tombstone::lifecycle_delete_pending(r.get(), rec("del-present")));
  EXPECT_TRUE(tombstone::lifecycle_delete_pending(r.get(), rec("del-absent")));
  EXPECT_FALSE(tombstone::lifecycle_set_pending(r.get(), rec("set-equal")));
  EXPECT_EQ(store_ref(rec("set-differs")), x);
  EXPECT_TRUE(tombstone::lifecycle_set_pending(r.get(), rec("set-differs")));
  EXPECT_EQ(store_ref(rec("plain")), y);
  EXPECT_EQ(store_ref("refs/vornelith/deleted/" + sid), y);
  EXPECT_EQ(store_ref(rec("unpushed")), x);
  EXPECT_FALSE(store_ref(rec("gone")));
  EXPECT_FALSE(tombstone::lifecycle_delete_pending(r.get(), rec("never-there")));
  expect_no_scratch();
}

TEST_P(FetchTest, ARecordWrittenAfterAQueuedDeletionSurvivesDrainAndFetch) {
  auto publish_auth = auth;
  tombstone::write_device_deleted(bare, sid, "devA");
  tombstone::push_device_deleted(bare, sid, "devA", publish_auth);
  // Restored while offline, then deleted again.
  tombstone::clear_device_deleted(bare, sid, "devA");
  git_oid again = tombstone::write_device_deleted(bare, sid, "devA");
  tombstone::push_pending_lifecycle_ops(bare, publish_auth);
  EXPECT_EQ(fetch(), std::nullopt);
  const std::string marker = "refs/vornelith/users/devA/deleted/" + sid;
  EXPECT_EQ(store_ref(marker), again);
  EXPECT_EQ(origin_ref(marker), again);
}

TEST_P(FetchTest, AnUnreachableOriginChangesNothing) {
  git_oid base = checkpoint({{"f", "here"}});
  set_ref(repo.get(), ref(sid, "lines/l1"), base);
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", (home.home() / "nowhere.git").c_str()), 0);
  auto before = refs_under(bare, "refs/");
  auto failure = fetch();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->empty());
  EXPECT_EQ(refs_under(bare, "refs/"), before);
  expect_no_scratch();
  // Nothing at the path: nothing to do, no failure.
  EXPECT_EQ(fetch_ruzorivuv_bare_repo(home.home() / "absent", origin.string(), std::nullopt, git_options()),
            std::nullopt);
}

// The user's `git repack -a -d` while a fetch reconciles (its quarantine, named in the alternates,
// copied into the store's own objects): every fetched session's refs read whole from its own
// directory and the shared history alone, as its sandbox reads them.
TEST_P(FetchTest, AUsersRepackWhileTheFetchRunsLeavesEveryFetchedSessionWholeInItsOwnDirectory) {
  git_oid base = shared("base");
  const std::vector<std::string> others = {"0a1b2c3d4e5f6", "1a1b2c3d4e5f6", "2a1b2c3d4e5f6"};
  for (const auto& other : others) {
    git_oid first = checkpoint({{"f", "base"}, {"n.txt", other + "'s first"}}, {base}, origin_repo.get());
    git_oid second = checkpoint({{"f", "base"}, {"n.txt", other + "'s second"}}, {first}, origin_repo.get());
    set_origin_ref(ref(other, "lines/l1"), second);
    set_origin_ref(ref(other, "meta"), make_commit(origin_repo.get(), {{"meta.json", "{\"t\": \"" + other + "\"}"}}));
  }
  bool repacked = false;
  environment::store_objects::set_step_hook([&](std::string_view step, const std::filesystem::path&) {
    if (step != "keep-out" || repacked) return;
    repacked = true;
    auto r = git({"--git-dir", bare.string(), "repack", "-a", "-d", "-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  });
  ASSERT_EQ(fetch(), std::nullopt);
  environment::store_objects::set_step_hook(nullptr);
  ASSERT_TRUE(repacked);
  const auto git_dir = environment::store_objects::store_dir(repo.get());
  for (const auto& other : others) {
    ASSERT_TRUE(store_ref(ref(other, "lines/l1"))) << other;
    auto r = git({"--git-dir", bare.string(), "rev-list", "--objects", "--quiet", "--glob=refs/vornelith/sessions/" + other},
                 {{"GIT_OBJECT_DIRECTORY", store_refs::session_objects_place(git_dir, other).string()},
                  {"GIT_ALTERNATE_OBJECT_DIRECTORIES", store_refs::shared_objects_view(git_dir).string()}});
    EXPECT_EQ(r.exit_code, 0) << other << ": " << r.err;
  }
  expect_users_git_clean(bare);
  EXPECT_FALSE(std::filesystem::exists(store_refs::session_objects_home(git_dir) / ".checks"));
}

// A session here whose line names a blob that only the store's own objects hold (a checkpoint made
// while the user's git had that content, a store made before): the remote moves the line on, its
// new commit still naming the blob, which the remote does not send (the store has it). The fetch
// checks the sessions it moved: the blob comes into the session's own directory, and its sandbox,
// reading that and the shared history alone, reads the new tip whole.
TEST_P(FetchTest, ASessionsLineMovedByTheFetchReadsWholeInItsOwnDirectory) {
  const std::string text = "held by the store's own objects\n";
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo.get(), text.data(), text.size()), 0);
  const auto git_dir = environment::store_objects::store_dir(repo.get());
  const auto own = store_refs::session_objects_place(git_dir, sid);
  git_oid first;
  {
    // The tree and commit written through the session's database, the blob only named.
    auto session = open(bare);
    environment::store_objects::scope_to_session(session.get(), sid);
    git_treebuilder* raw = nullptr;
    ASSERT_EQ(git_treebuilder_new(&raw, session.get(), nullptr), 0);
    environment::Git2Ptr<git_treebuilder, git_treebuilder_free> builder(raw);
    ASSERT_EQ(git_treebuilder_insert(nullptr, raw, "same.txt", &blob, GIT_FILEMODE_BLOB), 0);
    git_oid tree_id;
    ASSERT_EQ(git_treebuilder_write(&tree_id, raw), 0);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_tree_lookup(&tree, session.get(), &tree_id), 0);
    environment::TreePtr owned_tree(tree);
    git_signature* sig = nullptr;
    ASSERT_EQ(git_signature_new(&sig, "t", "t@example.com", 1700000000, 0), 0);
    environment::SignaturePtr owned_sig(sig);
    ASSERT_EQ(git_commit_create(&first, session.get(), nullptr, sig, sig, nullptr, "first\n\nVornelith-Kind: auto\n",
                                tree, 0, nullptr),
              0);
    set_ref(session.get(), line_ref(), first);
  }
  ASSERT_TRUE(holds(own, oid_to_hex(first)));
  ASSERT_FALSE(holds(own, oid_to_hex(blob)));
  copy_to_origin(first);
  git_oid second = checkpoint({{"same.txt", text}, {"new.txt", "from the other device"}}, {first}, origin_repo.get());
  set_origin_ref(line_ref(), second);

  ASSERT_EQ(fetch(), std::nullopt);
  ASSERT_EQ(store_ref(line_ref()), second);
  auto read = git({"--git-dir", bare.string(), "cat-file", "-p", oid_to_hex(second) + ":same.txt"},
                  {{"GIT_OBJECT_DIRECTORY", own.string()},
                   {"GIT_ALTERNATE_OBJECT_DIRECTORIES", store_refs::shared_objects_view(git_dir).string()}});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, text);
  EXPECT_TRUE(holds(own, oid_to_hex(blob)));
  expect_users_git_clean(bare);
}

// A session deleted here for good whose deletion origin has not seen yet (no account, offline):
// a fetch brings none of it back, its payloads neither; once the deletion went out, origin holds
// none of its refs.
TEST_P(FetchTest, ASessionDeletedHereForGoodComesNotBackBeforeItsDeletionReachesOrigin) {
  const std::string gone = "3a1b2c3d4e5f6";
  git_oid base = shared("base");
  git_oid line = checkpoint({{"f", "base"}, {"g.txt", "deleted for good"}}, {base});
  set_ref(repo.get(), ref(gone, "lines/l1"), line);
  set_ref(repo.get(), ref(gone, "meta"), line);
  copy_to_origin(line);
  set_origin_ref(ref(gone, "lines/l1"), line);
  set_origin_ref(ref(gone, "meta"), line);
  tombstone::mark_session_refs_delete_pending(bare, gone);
  tombstone::delete_session_refs(bare, gone);
  ASSERT_TRUE(refs_under(bare, "refs/vornelith/sessions/" + gone + "/").empty());

  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(refs_under(bare, "refs/vornelith/sessions/" + gone + "/").empty());
  EXPECT_EQ(tombstone::push_pending_lifecycle_ops(bare, auth), 1u);
  EXPECT_TRUE(refs_under(origin, "refs/vornelith/sessions/" + gone + "/").empty());
  EXPECT_TRUE(refs_under(bare, "refs/vornelith/outbox/").empty());
  ASSERT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(refs_under(bare, "refs/vornelith/sessions/" + gone + "/").empty());
}

// The same deletion made while a fetch runs, after it listed the remote (which still holds the
// session): what the fetch brings of it goes too, refs, payloads and objects' directory.
TEST_P(FetchTest, ASessionDeletedForGoodWhileAFetchRunsComesNotBack) {
  const std::string gone = "4a1b2c3d4e5f6";
  git_oid base = shared("base");
  git_oid here = checkpoint({{"f", "base"}, {"g.txt", "deleted for good"}}, {base});
  copy_to_origin(here);
  git_oid there = checkpoint({{"f", "base"}, {"g.txt", "the other device went on"}}, {here}, origin_repo.get());
  set_ref(repo.get(), ref(gone, "lines/l1"), here);
  set_ref(repo.get(), ref(gone, "meta"), here);
  set_origin_ref(ref(gone, "lines/l1"), there);
  set_origin_ref(ref(gone, "meta"), here);
  bool deleted = false;
  {
    sync_points::ScopedObserver delete_beside([&](std::string_view point) {
      if (point != "fetch: start" || deleted) return;
      deleted = true;
      tombstone::mark_session_refs_delete_pending(bare, gone);
      tombstone::delete_session_refs(bare, gone);
    });
    ASSERT_EQ(fetch(), std::nullopt);
  }
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(refs_under(bare, "refs/vornelith/sessions/" + gone + "/").empty());
  const auto git_dir = environment::store_objects::store_dir(repo.get());
  EXPECT_EQ(read_file(bare / "objects/info/alternates").find(gone), std::string::npos);
  const auto place = store_refs::session_objects_place(git_dir, gone);
  EXPECT_EQ(std::filesystem::exists(place), std::filesystem::exists(place / "vornelith-forgotten"));
  expect_users_git_clean(bare);
  EXPECT_EQ(tombstone::push_pending_lifecycle_ops(bare, auth), 1u);
  EXPECT_TRUE(refs_under(origin, "refs/vornelith/sessions/" + gone + "/").empty());
}

// A session deleted for good on one device while another went on with it, on whichever device
// fetches: work made after the delete brings the session back (the tombstone and a deletion
// waiting here go, here and on origin, and its refs are taken); without it the delete holds
// (nothing is taken, and origin's refs of it go). Work on the tip the delete saw is newer and
// that tip is not, whatever the devices' clocks; a tip the delete did not see is judged by the
// tombstone's time against its commit's. A soft tombstone is no delete for good.
TEST_P(FetchTest, WorkAfterADeleteForGoodBringsTheSessionBackAndADeleteWithoutItHolds) {
  const int64_t deleted_at = 1714557600;  // 2024-05-01T10:00:00+00:00, the tombstone half a second on
  struct Case {
    std::string what;
    std::string sid;
    bool tombstone_here;    // written here, its push still waiting (with this device's deletion)
    bool permanent;
    std::optional<int64_t> line_at;  // the commit time of the work on the session's line; none: no work since
    bool line_on_origin;    // else here alone
    bool comes_back;
    // The line's tip when the delete was written, held here (and its commit on origin), made at
    // this time: the work is made on it. None: the delete saw no line.
    std::optional<int64_t> seen_at = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"origin's tombstone and origin's line made after it", "5a1b2c3d4e5f6", false, true, deleted_at + 5, true, true},
      {"origin's tombstone and origin's line of the same second", "5b1b2c3d4e5f6", false, true, deleted_at, true, false},
      {"origin's tombstone and a line made here after it", "5c1b2c3d4e5f6", false, true, deleted_at + 60, false, true},
      {"origin's tombstone and a line here before it", "5d1b2c3d4e5f6", false, true, deleted_at - 60, false, false},
      {"deleted here, not yet told, origin's line made after it", "5e1b2c3d4e5f6", true, true, deleted_at + 5, true, true},
      {"deleted here, not yet told, origin's line before it", "5f1b2c3d4e5f6", true, true, deleted_at - 5, true, false},
      {"origin's soft tombstone and origin's line made after it", "5g1b2c3d4e5f6", false, false, deleted_at + 5, true, true},
      // The deleting device's clock an hour ahead: work made here later, on the tip it saw, has
      // an older commit time than the tombstone's.
      {"a tombstone of a clock ahead and work made here on the tip it saw", "5h1b2c3d4e5f6", false, true,
       deleted_at - 1800, false, true, deleted_at - 3600},
      // Its clock an hour behind: the tip it saw has a newer commit time than the tombstone's.
      {"a tombstone of a clock behind and the tip it saw, here", "5j1b2c3d4e5f6", false, true, std::nullopt, false,
       false, deleted_at + 3600},
      {"deleted here, not yet told, origin's work on the tip it saw of the delete's second", "5k1b2c3d4e5f6", true,
       true, deleted_at, true, true, deleted_at - 60},
  };
  git_oid base = shared("base");
  for (const auto& c : cases) {
    git_oid seen = base;
    if (c.seen_at) {
      seen = make_commit_at(repo.get(), *c.seen_at, {{"f", "base"}, {"seen.txt", c.what}}, {base});
      copy_to_origin(seen);
      set_ref(repo.get(), ref(c.sid, "lines/l1"), seen);
    }
    {
      record_time::ScopedClock clock([&] { return *parse_rfc3339("2024-05-01T10:00:00.5+00:00"); });
      tombstone::write_session_tombstone(bare, c.sid, std::string("devA"), "user: permanent", c.permanent);
    }
    if (c.tombstone_here) {
      tombstone::mark_session_refs_delete_pending(bare, c.sid);
      tombstone::delete_session_refs(bare, c.sid);
    } else {
      tombstone::push_session_tombstone(bare, c.sid, auth);
      ASSERT_EQ(git_reference_remove(repo.get(), sync_refs::tombstone_ref(c.sid).c_str()), 0);
    }
    if (!c.line_at) continue;
    git_repository* in = c.line_on_origin ? origin_repo.get() : repo.get();
    git_oid line = make_commit_at(in, *c.line_at, {{"f", "base"}, {"work.txt", c.what}}, {seen});
    (c.line_on_origin ? set_origin_ref(ref(c.sid, "lines/l1"), line) : set_ref(repo.get(), ref(c.sid, "lines/l1"), line));
  }
  // A fetch, the drain after it, and the next fetch: as a sync does them, on every device alike.
  ASSERT_EQ(fetch(), std::nullopt);
  tombstone::push_pending_lifecycle_ops(bare, auth);
  ASSERT_EQ(fetch(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool tombstoned_here = store_ref(sync_refs::tombstone_ref(c.sid)).has_value();
    const bool tombstoned_there = origin_ref(sync_refs::tombstone_ref(c.sid)).has_value();
    const bool line_here = store_ref(ref(c.sid, "lines/l1")).has_value();
    const bool line_there = origin_ref(ref(c.sid, "lines/l1")).has_value();
    if (c.comes_back) {
      EXPECT_EQ(tombstoned_here, !c.permanent);
      EXPECT_EQ(tombstoned_there, !c.permanent && !c.tombstone_here);
      EXPECT_TRUE(line_here);
      EXPECT_EQ(line_there, c.line_on_origin);
      EXPECT_FALSE(store_ref(sync_refs::session_delete_entry(c.sid)));
    } else {
      EXPECT_TRUE(tombstoned_here);
      EXPECT_EQ(line_here, !c.line_on_origin) << "a fetch took the refs of a session deleted for good";
      EXPECT_FALSE(line_there) << "origin keeps refs of a session deleted for good";
      if (c.line_on_origin)
        EXPECT_EQ(read_file(bare / "objects/info/alternates").find(c.sid), std::string::npos);
    }
  }
  expect_no_scratch();
  expect_users_git_clean(bare);
}

// Another device deletes a session between the fetch's listing and its fetch of the refs listed:
// the fetch succeeds, with what the remote holds then, and without leaving the git program.
TEST_P(FetchTest, ARefDeletedOnTheRemoteAfterTheListingFailsNoFetch) {
  const std::string gone = "6a1b2c3d4e5f6", stays = "6b1b2c3d4e5f6";
  git_oid base = shared("base");
  for (const auto& s : {gone, stays}) {
    git_oid line = checkpoint({{"f", "base"}, {"s.txt", s}}, {base}, origin_repo.get());
    set_origin_ref(ref(s, "lines/l1"), line);
    set_origin_ref(ref(s, "meta"), line);
  }
  bool deleted = false;
  LogCapture logs;
  {
    sync_points::ScopedObserver delete_beside([&](std::string_view point) {
      if (point != "fetch: start" || deleted) return;
      deleted = true;
      for (const auto& leaf : {"meta", "lines/l1"})
        ASSERT_EQ(git_reference_remove(origin_repo.get(), ref(gone, leaf).c_str()), 0);
    });
    ASSERT_EQ(fetch(), std::nullopt);
  }
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(store_ref(ref(stays, "meta")));
  EXPECT_TRUE(store_ref(ref(stays, "lines/l1")));
  EXPECT_FALSE(store_ref(ref(gone, "meta")));
  EXPECT_FALSE(logs.contains("falling back to libgit2")) << ::testing::PrintToString(logs.lines());
  expect_no_scratch();
}

// The remote's session refs as the fetch asks for them: a session's directories by pattern, its
// own refs by name, its payloads apart (by session, for the payload repository), and whatever a
// remote names that is no safe session ref left out.
TEST(SessionRefspecs, TheStoreGetsNoPayloadAndNoNameOutsideASafeSession) {
  git_libgit2_init();
  const std::string in = "refs/vornelith/incoming/r";
  const std::string a = "refs/vornelith/sessions/aaaaaaaaaaaaa/";
  auto specs = session_refspecs({a + "meta", a + "lines/l1", a + "lines/l2", a + "base-update-archive/l1/x",
                                 a + "payloads/" + std::string(40, '1'), "refs/vornelith/sessions/bbbbbbbbbbbbb/payloads/p",
                                 "refs/heads/main", "refs/vornelith/sessions/meta", "refs/vornelith/sessions/c*/meta",
                                 "refs/vornelith/sessions/ddddddddddddd/lines/a..b", "refs/vornelith/sessions/e/x[1",
                                 "refs/vornelith/sessions/ffffffffffff\xff/meta",
                                 std::string("refs/vornelith/sessions/ggggggggggggg/meta\0/x:refs/heads/y", 58)},
                                in);
  EXPECT_EQ(specs.store, (std::vector<std::string>{
                             "+" + a + "base-update-archive/*:" + in + "/sessions/aaaaaaaaaaaaa/base-update-archive/*",
                             "+" + a + "lines/*:" + in + "/sessions/aaaaaaaaaaaaa/lines/*",
                             "+" + a + "meta:" + in + "/sessions/aaaaaaaaaaaaa/meta",
                         }));
  EXPECT_EQ(specs.payloads, (std::vector<std::string>{"aaaaaaaaaaaaa", "bbbbbbbbbbbbb"}));
  git_libgit2_shutdown();
}

TEST(FetchCredentials, ADriftedOriginGetsNoCredentials) {
  HermeticHome home;
  auto bare = home.home() / "store.git";
  auto repo = init_repo(bare, true);
  // A git program that records what it was given, and the password its credential helper for the
  // project's host answers (run as git runs a "!" helper).
  auto log = home.home() / "git.log";
  auto fake = home.home() / "fake-git";
  std::ofstream(fake) << "#!/bin/sh\npass=\nfor a; do case \"$a\" in credential.https://git.example.com.helper=!*)\n"
                         "  pass=$(sh -c \"${a#*=!} \\\"\\$@\\\"\" helper get | sed -n 's/^password=//p');; esac; done\n"
                         "echo \"pass=$pass args=$*\" >> '"
                      << log.string() << "'\nexit 0\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  environment::git_cli::Options git;
  git.program = fake;
  const std::string project = "https://git.example.com/acme/widget.git";
  // Even credentials whose account would take the drifted host are withheld from it.
  environment::GitRemoteAuth token{"sekrit-token", false, "mirror.example"};

  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo.get(), "origin", "https://bob:pw@mirror.example/acme/widget.git"), 0);
  git_remote_free(remote);
  auto logger = log::get("vornelith::ruzorivuv::bare_fetch");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  LogCapture logs;
  EXPECT_EQ(fetch_ruzorivuv_bare_repo(bare, project, token, git), std::nullopt);
  logger->set_level(level);
  EXPECT_TRUE(logs.contains("ruzorivuv bare-fetch: origin url drift (https://mirror.example/acme/widget.git vs "
                            "project's https://git.example.com/acme/widget.git)"));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("bob:pw")));
  std::string recorded = read_file(log);
  EXPECT_THAT(recorded, HasSubstr("pass= args="));
  EXPECT_THAT(recorded, ::testing::Not(HasSubstr("sekrit-token")));

  // The project's own URL gets them.
  std::filesystem::remove(log);
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", project.c_str()), 0);
  token.host = "git.example.com";
  EXPECT_EQ(fetch_ruzorivuv_bare_repo(bare, project, token, git), std::nullopt);
  EXPECT_THAT(read_file(log), HasSubstr("pass=sekrit-token args="));
}

TEST(RunLeaseTest, ScratchOfKilledRunsGoesAndOfLiveRunsStays) {
  HermeticHome home;
  auto bare = home.home() / "store.git";
  auto repo = init_repo(bare, true);
  git_oid c = make_commit(repo.get(), {{"f", "1"}});
  auto live = run_lease::RunLease::acquire(repo.get());
  set_ref(repo.get(), live->incoming_prefix() + "/sessions/x/meta", c);
  set_ref(repo.get(), live->push_ref(0), c);
  // A killed run: its lease file is there but no longer locked.
  std::filesystem::create_directories(bare / "vornelith-runs");
  std::ofstream(bare / "vornelith-runs/deadrun000000.lease") << "";
  set_ref(repo.get(), "refs/vornelith/incoming/deadrun000000/sessions/x/meta", c);
  set_ref(repo.get(), "refs/vornelith-push/deadrun000000/0", c);
  // A run that left no lease file at all.
  set_ref(repo.get(), "refs/vornelith/incoming/orphan0000000/lifecycle/users/d/known/x", c);
  // The fetched objects of the killed run and of the live one, named in the store's alternates.
  const auto git_dir = environment::store_objects::store_dir(repo.get());
  const auto dead_objects = store_refs::session_objects_home(git_dir) / ".incoming-deadrun000000";
  for (const auto& dir : {dead_objects, live->objects_quarantine()}) {
    std::filesystem::create_directories(dir / "pack");
    environment::store_objects::name_alternate(git_dir, dir);
  }

  run_lease::remove_stale(repo.get());
  EXPECT_FALSE(std::filesystem::exists(dead_objects));
  EXPECT_TRUE(std::filesystem::exists(live->objects_quarantine()));
  const std::string alternates = read_file(bare / "objects/info/alternates");
  EXPECT_THAT(alternates, ::testing::Not(HasSubstr("deadrun000000")));
  EXPECT_THAT(alternates, HasSubstr(live->objects_quarantine().filename().string()));
  EXPECT_TRUE(ref_target(repo.get(), live->incoming_prefix() + "/sessions/x/meta"));
  EXPECT_TRUE(ref_target(repo.get(), live->push_ref(0)));
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith/incoming/deadrun000000/sessions/x/meta"));
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith-push/deadrun000000/0"));
  EXPECT_FALSE(ref_target(repo.get(), "refs/vornelith/incoming/orphan0000000/lifecycle/users/d/known/x"));
  EXPECT_FALSE(std::filesystem::exists(bare / "vornelith-runs/deadrun000000.lease"));

  // The live run cleans up after itself.
  live.reset();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(bare / "vornelith-runs", ec));
  git_reference_iterator* it = nullptr;
  ASSERT_EQ(git_reference_iterator_glob_new(&it, repo.get(), "refs/vornelith*"), 0);
  git_reference* left = nullptr;
  EXPECT_NE(git_reference_next(&left, it), 0);
  git_reference_free(left);
  git_reference_iterator_free(it);
}

TEST(RunLeaseTest, ALockLeftByAKilledWriteIsRemovedAndNoOtherLock) {
  HermeticHome home;
  auto bare = home.home() / "store.git";
  auto repo = init_repo(bare, true);
  git_oid c = make_commit(repo.get(), {{"f", "1"}});
  const std::string meta = "refs/vornelith/sessions/0123456789abc/meta";
  const std::string line = "refs/vornelith/sessions/0123456789abc/lines/l1";
  std::filesystem::create_directories(bare / "refs/vornelith/sessions/0123456789abc/lines");
  std::filesystem::create_directories(bare / "vornelith-runs");
  // A write killed while holding meta's lock; a lease that names a path outside the repository;
  // and a lock on the line that no dead write names (some live writer's).
  std::ofstream(bare / (meta + ".lock")) << "";
  std::ofstream(bare / "vornelith-runs/killedwrite00.lease") << meta << ".lock";
  std::ofstream(home.home() / "outside.lock") << "keep";
  std::ofstream(bare / "vornelith-runs/planted000000.lease") << "../outside.lock";
  std::ofstream(bare / (line + ".lock")) << "";

  EXPECT_EQ(sync_write::set_ref(repo.get(), meta, c, "test"), 0);
  EXPECT_EQ(ref_target(repo.get(), meta), c);
  EXPECT_TRUE(std::filesystem::exists(home.home() / "outside.lock"));
  EXPECT_EQ(sync_write::set_ref(repo.get(), line, c, "test"), GIT_ELOCKED);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(bare / "vornelith-runs", ec));
}

}  // namespace
}  // namespace vornelith::ruzorivuv::bare_fetch

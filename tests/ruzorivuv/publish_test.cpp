// Publishing a session line to its branch with the published, publish-log and payload refs, and
// the rules publishing shares with the other sync operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../environment/git_http_server.hpp"
#include "common/paths.hpp"
#include "common/store_refs.hpp"
#include "common/time.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/outbox.hpp"
#include "ruzorivuv/publish.hpp"
#include "ruzorivuv/record_time.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "support/memory_bound.hpp"
#include "sync_fixture.hpp"

namespace vornelith::ruzorivuv::publish {
namespace {

using environment::oid_to_hex;
using ::testing::HasSubstr;
using namespace vornelith::testing;

class PublishTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    tip = checkpoint({{"a.txt", "one"}});
    set_ref(repo.get(), line_ref(), tip);
    attach_worktree(line_ref());
  }
  std::string ref(const std::string& leaf) const { return "refs/vornelith/sessions/" + sid + "/" + leaf; }
  PublishOutcome publish(bool clobber = false) { return publish_session(bare, sid, "feature", auth, clobber); }

  git_oid tip;
};

TEST_F(PublishTest, FirstPublishCreatesBranchPublishedAndLogWithItsRecord) {
  // Two payload refs travel along.
  git_oid payload = make_commit(repo.get(), {{".vorn/metadata.json", "{}"}});
  set_ref(repo.get(), ref("payloads/" + oid_to_hex(tip)), payload);
  set_ref(repo.get(), ref("payloads/" + std::string(40, 'e')), payload);
  record_time::ScopedClock clock([] { return *parse_rfc3339("2024-05-01T10:20:30.5Z"); });

  PublishOutcome out = publish();
  EXPECT_EQ(out.tip, oid_to_hex(tip));
  EXPECT_EQ(out.refs_pushed, 5u);
  auto log = environment::parse_full_oid(out.log_commit);
  ASSERT_TRUE(log);
  for (const auto& name : {std::string("refs/heads/feature"), ref("published")}) {
    EXPECT_EQ(origin_ref(name), tip) << name;
  }
  EXPECT_EQ(origin_ref(ref("publish-log")), *log);
  EXPECT_EQ(origin_ref(ref("payloads/" + oid_to_hex(tip))), payload);
  EXPECT_EQ(store_ref(ref("published")), tip);
  EXPECT_EQ(store_ref(ref("publish-log")), *log);
  EXPECT_EQ(store_ref("refs/remotes/origin/feature"), tip);
  EXPECT_FALSE(store_ref("refs/heads/feature"));

  auto c = open(bare);
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, c.get(), &*log), 0);
  environment::CommitPtr commit(raw);
  ASSERT_EQ(git_commit_parentcount(raw), 1u);
  EXPECT_EQ(*git_commit_parent_id(raw, 0), tip);
  EXPECT_EQ(std::string(git_commit_message(raw)),
            "Published " + oid_to_hex(tip).substr(0, 8) + " at 2024-05-01T10:20:30.500+00:00 by Vornelith");
  EXPECT_EQ(tree_files(c.get(), *git_commit_tree_id(raw)),
            (std::map<std::string, std::string>{{"publish.json", "{\n"
                                                                 "  \"schema_version\": 1,\n"
                                                                 "  \"short_sid\": \"" + sid + "\",\n"
                                                                 "  \"branch_name\": \"feature\",\n"
                                                                 "  \"line_ref\": \"" + line_ref() + "\",\n"
                                                                 "  \"line_tip\": \"" + oid_to_hex(tip) + "\",\n"
                                                                 "  \"ts\": \"2024-05-01T10:20:30.500+00:00\"\n"
                                                                 "}"}}));
  // Nothing of the push's scratch refs stays.
  EXPECT_TRUE(refs_under(bare, "refs/vornelith-push/").empty());

  // The next publish of the same tip chains a new log entry on the first.
  PublishOutcome again = publish();
  EXPECT_EQ(again.refs_pushed, 5u);
  git_oid again_log = *environment::parse_full_oid(again.log_commit);
  ASSERT_EQ(git_commit_lookup(&raw, c.get(), &again_log), 0);
  environment::CommitPtr second(raw);
  ASSERT_EQ(git_commit_parentcount(raw), 2u);
  EXPECT_EQ(*git_commit_parent_id(raw, 0), *log);
  EXPECT_EQ(*git_commit_parent_id(raw, 1), tip);
}

// The remote took the push, but another git holds the tracking ref's lock past the wait: the
// publish answers that it published, and that the tracking ref is the next fetch's to set.
TEST_F(PublishTest, ATrackingRefLockedForGoodLeavesThePublishPublished) {
  const std::filesystem::path lock = bare / "refs/remotes/origin/feature.lock";
  std::filesystem::create_directories(lock.parent_path());
  std::ofstream(lock) << "";
  PublishOutcome out = publish();
  EXPECT_EQ(out.tip, oid_to_hex(tip));
  ASSERT_TRUE(out.tracking_ref_deferred);
  EXPECT_THAT(*out.tracking_ref_deferred, HasSubstr("feature.lock"));
  EXPECT_EQ(origin_ref("refs/heads/feature"), tip);
  EXPECT_EQ(store_ref(ref("published")), tip);
  EXPECT_FALSE(store_ref("refs/remotes/origin/feature"));
  // Once the lock is gone, the next publish sets it.
  std::filesystem::remove(lock);
  EXPECT_FALSE(publish().tracking_ref_deferred);
  EXPECT_EQ(store_ref("refs/remotes/origin/feature"), tip);
}

TEST_F(PublishTest, RemoteBranchMovedByOthersIsExternalUnlessClobbered) {
  publish();
  auto published_log = store_ref(ref("publish-log"));
  git_oid other = make_commit(origin_repo.get(), {{"b.txt", "theirs"}}, {tip}, std::nullopt, "someone else");
  set_origin_ref("refs/heads/feature", other);
  git_oid next = checkpoint({{"a.txt", "two"}}, {tip});
  set_ref(repo.get(), line_ref(), next);

  EXPECT_EQ(thrown_text([&] { publish(); }),
            "external commits on refs/heads/feature: remote tip " + oid_to_hex(other) +
                " does not match locally-tracked published tip Some(\"" + oid_to_hex(tip) + "\")");
  EXPECT_EQ(origin_ref("refs/heads/feature"), other);
  EXPECT_EQ(origin_ref(ref("published")), tip);
  EXPECT_EQ(store_ref(ref("published")), tip);
  EXPECT_EQ(store_ref(ref("publish-log")), published_log);

  publish(true);
  EXPECT_EQ(origin_ref("refs/heads/feature"), next);
  EXPECT_EQ(store_ref(ref("published")), next);
}

// A forced publish over a colleague's commit keeps it first under a ref of its own on the remote,
// which no deletion of the session's refs there or here removes; one over the session's own
// published commits (a rebase) keeps nothing.
TEST_F(PublishTest, AForcedPublishKeepsWhatItTakesOffTheBranchBesideIt) {
  publish();
  git_oid theirs = make_commit(origin_repo.get(), {{"b.txt", "theirs"}}, {tip}, std::nullopt, "Colleague's fix\n\nbody");
  set_origin_ref("refs/heads/feature", theirs);
  git_oid rebased = checkpoint({{"a.txt", "two"}}, {tip});
  set_ref(repo.get(), line_ref(), rebased);
  record_time::ScopedClock clock([] { return *parse_rfc3339("2024-05-01T10:20:30.5Z"); });

  PublishOutcome out = publish(true);
  ASSERT_TRUE(out.overwritten);
  const std::string kept = "refs/vornelith/overwritten/feature/20240501T102030Z-" + oid_to_hex(theirs).substr(0, 8);
  EXPECT_EQ(out.overwritten->ref, kept);
  EXPECT_EQ(out.overwritten->remote_tip, oid_to_hex(theirs));
  EXPECT_EQ(out.overwritten->count, 1u);
  ASSERT_EQ(out.overwritten->commits.size(), 1u);
  EXPECT_EQ(out.overwritten->commits[0].oid, oid_to_hex(theirs));
  EXPECT_EQ(out.overwritten->commits[0].title, "Colleague's fix");
  EXPECT_EQ(origin_ref(kept), theirs);
  EXPECT_EQ(origin_ref("refs/heads/feature"), rebased);

  // Forced again over what the session itself published: nothing of others to keep.
  git_oid again = checkpoint({{"a.txt", "three"}}, {tip});
  set_ref(repo.get(), line_ref(), again);
  EXPECT_FALSE(publish(true).overwritten);
  EXPECT_EQ(origin_ref("refs/heads/feature"), again);

  // The session deleted for good, on the remote and here: the kept commits stay on the remote.
  EXPECT_GT(tombstone::push_session_refs_deletion(bare, sid, auth), 0u);
  tombstone::delete_session_refs(bare, sid);
  EXPECT_FALSE(origin_ref(ref("published")));
  EXPECT_EQ(origin_ref(kept), theirs);
  EXPECT_EQ(refs_under(origin, "refs/vornelith/overwritten/").size(), 1u);
}

// Another session of the store has commits and records in its own directory, which this session's
// handle cannot read: over smart HTTP (whose fetch offers the remote what the store has) the
// colleague's commit still comes into this session's own objects and is kept on the remote.
TEST_F(PublishTest, AForcedPublishKeepsWhatItTakesBesideAnotherSessionsWork) {
  auto served = home.home() / "srv";
  std::filesystem::create_directories(served);
  std::filesystem::rename(origin, served / "origin.git");
  origin = served / "origin.git";
  origin_repo = open(origin);
  environment::testing::GitHttpServer server(served);
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", server.url("origin.git").c_str()), 0);
  publish();
  const std::string other = "0a1b2c3d4e5f6";
  {
    auto writer = open(bare);
    environment::store_objects::scope_to_session(writer.get(), other);
    git_oid theirs_line = checkpoint({{"o.txt", "the other session's work"}}, {tip}, writer.get());
    set_ref(writer.get(), "refs/vornelith/sessions/" + other + "/lines/l1", theirs_line);
    set_ref(writer.get(), "refs/vornelith/local/codec-migrated/" + other, theirs_line);
  }
  git_oid theirs = make_commit(origin_repo.get(), {{"b.txt", "theirs"}}, {tip}, std::nullopt, "Colleague's fix");
  set_origin_ref("refs/heads/feature", theirs);
  git_oid rebased = checkpoint({{"a.txt", "two"}}, {tip});
  set_ref(repo.get(), line_ref(), rebased);

  PublishOutcome out = publish(true);
  ASSERT_TRUE(out.overwritten);
  EXPECT_EQ(out.overwritten->count, 1u);
  EXPECT_EQ(origin_ref(out.overwritten->ref), theirs);
  EXPECT_EQ(origin_ref("refs/heads/feature"), rebased);
  // The commit came into this session's own directory, and nothing of the run is left.
  const auto git_dir = std::filesystem::canonical(bare);
  EXPECT_TRUE(holds(store_refs::session_objects_place(git_dir, sid), oid_to_hex(theirs)));
  EXPECT_FALSE(holds(bare / "objects", oid_to_hex(theirs)));
  const auto scratch = paths::run_temp_dir();
  EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch)) << scratch;
}

// A colleague's commit pushed while the overwritten ones were being kept: the forced publish is
// refused, and the branch keeps the newest.
TEST_F(PublishTest, AForcedPublishOverABranchMovedWhileKeepingIsRefused) {
  git_oid first = make_commit(origin_repo.get(), {{"b.txt", "1"}}, {}, std::nullopt, "first");
  git_oid second = make_commit(origin_repo.get(), {{"b.txt", "2"}}, {first}, std::nullopt, "second");
  set_origin_ref("refs/heads/feature", first);
  sync_points::ScopedObserver seam([&](std::string_view point) {
    if (point == "publish: overwritten kept") set_origin_ref("refs/heads/feature", second);
  });
  EXPECT_THAT(thrown_text([&] { publish(true); }),
              HasSubstr("external commits on refs/heads/feature: remote tip " + oid_to_hex(second)));
  EXPECT_EQ(origin_ref("refs/heads/feature"), second);
  auto kept = refs_under(origin, "refs/vornelith/overwritten/feature/");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, first);
}

TEST_F(PublishTest, RemoteBranchWithoutLocalPublishIsExternal) {
  set_origin_ref("refs/heads/feature", make_commit(origin_repo.get(), {{"x", "y"}}));
  EXPECT_THAT(thrown_text([&] { publish(); }), HasSubstr("does not match locally-tracked published tip None"));
  // A remote branch already at the tip being published is this session's own earlier push.
  copy_to_origin(tip);
  set_origin_ref("refs/heads/feature", tip);
  EXPECT_EQ(publish().tip, oid_to_hex(tip));
}

TEST_F(PublishTest, RefusedLogRefIsNamedAloneAndLocalRefsStay) {
  // Another publish-log already on the remote: the non-forced log update is refused there.
  git_oid foreign_log = make_commit(origin_repo.get(), {{"publish.json", "{}"}});
  set_origin_ref(ref("publish-log"), foreign_log);
  EXPECT_EQ(thrown_text([&] { publish(); }),
            "Git provider rejected push: " + ref("publish-log") + ": fetch first");
  EXPECT_EQ(origin_ref("refs/heads/feature"), tip);
  EXPECT_EQ(origin_ref(ref("published")), tip);
  EXPECT_EQ(origin_ref(ref("publish-log")), foreign_log);
  EXPECT_FALSE(store_ref(ref("published")));
  EXPECT_FALSE(store_ref(ref("publish-log")));
  EXPECT_FALSE(store_ref("refs/remotes/origin/feature"));
}

TEST_F(PublishTest, ARefTheServerRefusesIsNamedAloneOverSmartHttp) {
  // Served over HTTP so that receive-pack runs its per-ref update hook, which refuses the log.
  auto served = home.home() / "srv";
  std::filesystem::create_directories(served);
  std::filesystem::rename(origin, served / "origin.git");
  origin = served / "origin.git";
  auto hook = origin / "hooks/update";
  std::filesystem::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\ncase \"$1\" in */publish-log) echo 'log is frozen' >&2; exit 1;; esac\nexit 0\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  environment::testing::GitHttpServer server(served);
  ASSERT_EQ(git_remote_set_url(repo.get(), "origin", server.url("origin.git").c_str()), 0);

  EXPECT_EQ(thrown_text([&] { publish(); }),
            "Git provider rejected push: " + ref("publish-log") + ": hook declined");
  EXPECT_EQ(origin_ref("refs/heads/feature"), tip);
  EXPECT_EQ(origin_ref(ref("published")), tip);
  EXPECT_FALSE(origin_ref(ref("publish-log")));
  EXPECT_FALSE(store_ref(ref("published")));
  EXPECT_FALSE(store_ref("refs/remotes/origin/feature"));
}

TEST_F(PublishTest, BranchMovedBetweenCheckAndPushSurvives) {
  git_oid theirs = make_commit(origin_repo.get(), {{"c.txt", "race"}}, {}, std::nullopt, "raced in");
  sync_points::ScopedObserver seam([&](std::string_view point) {
    if (point == "publish: remote checked") set_origin_ref("refs/heads/feature", theirs);
  });
  EXPECT_EQ(thrown_text([&] { publish(); }),
            "external commits on refs/heads/feature: remote tip " + oid_to_hex(theirs) +
                " does not match locally-tracked published tip None");
  EXPECT_EQ(origin_ref("refs/heads/feature"), theirs);
  EXPECT_FALSE(origin_ref(ref("published")));
  EXPECT_FALSE(origin_ref(ref("publish-log")));
  EXPECT_FALSE(store_ref(ref("published")));
}

// The store's pushes and fetches, repeated as checkpoints and the background fetch repeat them,
// keep nothing once each has ended, whatever its configuration holds: here thirty entries besides
// its remote's (libgit2's look-up of a remote lost some 20 KiB an entry at each).
TEST_F(PublishTest, RepeatedPushesAndFetchesOfTheStoreKeepNoMemory) {
  {
    git_config* raw = nullptr;
    ASSERT_EQ(git_repository_config(&raw, repo.get()), 0);
    environment::ConfigPtr config(raw);
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(git_config_set_string(raw, ("memory.entry" + std::to_string(i)).c_str(), "value"), 0);
  }
  const std::string pushed = ref("lines/pushed");
  git_oid last = tip;
  int made = 0;
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      last = checkpoint({{"a.txt", std::to_string(++made)}}, {last});
      set_ref(repo.get(), pushed, last);
      push_refspecs(repo.get(), {pushed + ":" + pushed}, auth);
      ASSERT_EQ(fetch_remote_ref(repo.get(), pushed, auth), last);
    }
  };
  rounds(50);
  const long before_kib = resident_kib();
  rounds(200);
  const long after_kib = resident_kib();
  ASSERT_GT(before_kib, 0);
  EXPECT_LT((after_kib - before_kib) * 1024, static_cast<long>(kRepeatedCallsGrowthBound))
      << "from " << before_kib << " KiB to " << after_kib << " KiB";
  EXPECT_EQ(origin_ref(pushed), last);
}

TEST_F(PublishTest, RefusalsBeforeAnyPush) {
  auto wt = open(store_home / "w" / sid);
  auto attach = [&](const std::string& target) {
    git_reference* head = nullptr;
    ASSERT_EQ(git_reference_symbolic_create(&head, wt.get(), "HEAD", target.c_str(), 1, "test"), 0);
    git_reference_free(head);
  };
  EXPECT_EQ(thrown_text([&] { publish_session(bare / "missing", sid, "", auth, false); }),
            "session " + sid + " has no branch_name to publish to");

  set_ref(repo.get(), line_ref("wipupdate0000"), tip);
  attach(line_ref("wipupdate0000"));
  EXPECT_EQ(thrown_text([&] { publish(); }), "session " + sid + ": cannot resolve current line ref via worktree HEAD");
  attach("refs/heads/elsewhere");
  EXPECT_EQ(thrown_text([&] { publish(); }), "session " + sid + ": cannot resolve current line ref via worktree HEAD");

  git_oid plain = make_commit(repo.get(), {{"a.txt", "user"}}, {tip}, std::nullopt, "user commit\n\n Vornelith-Kind: auto");
  set_ref(repo.get(), line_ref(), plain);
  attach(line_ref());
  EXPECT_EQ(thrown_text([&] { publish(); }), "session " + sid + " has no saved checkpoint to publish");

  set_ref(repo.get(), line_ref(), checkpoint({{".vorn/scrollback", "x"}}, {tip}));
  EXPECT_THAT(thrown_text([&] { publish(); }), HasSubstr("contains Vornelith runtime files"));
  EXPECT_TRUE(refs_under(origin, "refs/").empty());
}

TEST(PublishRules, CheckpointsAndLineRefs) {
  HermeticHome home;
  auto repo = init_repo(home.home() / "r", true);
  struct Case {
    const char* message;
    bool checkpoint;
  };
  for (const Case& c : std::vector<Case>{{"t\n\nVornelith-Kind: auto\n", true},
                                         {"Vornelith-Kind: merge", true},
                                         {"t\r\nVornelith-Kind:x\r\nmore", true},
                                         {"t\n\n Vornelith-Kind: auto\n", false},
                                         {"t\n\nvornelith-kind: auto\n", false},
                                         {"t\n\nVornelith-Kind: \xff\n", false}}) {
    SCOPED_TRACE(c.message);
    git_oid id = make_commit(repo.get(), {{"f", c.message}}, {}, std::nullopt, c.message);
    git_commit* raw = nullptr;
    ASSERT_EQ(git_commit_lookup(&raw, repo.get(), &id), 0);
    environment::CommitPtr commit(raw);
    EXPECT_EQ(commit_is_vornelith_checkpoint(raw), c.checkpoint);
  }
  EXPECT_EQ(short_sid_from_line_ref("refs/vornelith/sessions/abc/lines/x"), "abc");
  EXPECT_EQ(short_sid_from_line_ref("refs/vornelith/sessions/a/b/lines/x/y"), "a/b");
  EXPECT_FALSE(short_sid_from_line_ref("refs/vornelith/sessions//lines/x"));
  EXPECT_FALSE(short_sid_from_line_ref("refs/vornelith/sessions/abc/published"));
  EXPECT_FALSE(short_sid_from_line_ref("refs/heads/abc/lines/x"));
}

}  // namespace
}  // namespace vornelith::ruzorivuv::publish

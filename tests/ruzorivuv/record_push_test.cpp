// Pushing session records (one session, or all with one ls-remote), a record that two devices
// change at once, base-update line rewrites and claim refs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../environment/git_http_server.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/claims.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/record_push.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/sync_points.hpp"
#include "support/log_capture.hpp"
#include "sync_fixture.hpp"

namespace vornelith::ruzorivuv::publish {
namespace {

using environment::oid_to_hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace vornelith::testing;

class RecordPushTest : public SyncTest {
 protected:
  std::string ref(const std::string& s, const std::string& leaf) const {
    return "refs/vornelith/sessions/" + s + "/" + leaf;
  }
  // A session with a meta record, a published ref, a line and a payload.
  git_oid add_session(const std::string& s, const std::string& content) {
    git_oid tip = checkpoint({{"f", content}});
    set_ref(repo.get(), ref(s, "meta"), make_commit(repo.get(), {{"meta.json", s}}));
    set_ref(repo.get(), ref(s, "published"), tip);
    set_ref(repo.get(), ref(s, "lines/l1"), tip);
    set_ref(repo.get(), ref(s, "payloads/" + oid_to_hex(tip)), make_commit(repo.get(), {{".vorn/x", content}}));
    return tip;
  }
  // Counts the pushes that start.
  int pushes = 0;
  sync_points::ScopedObserver counter{[this](std::string_view p) {
    if (p == "push: start") ++pushes;
  }};
};

TEST_F(RecordPushTest, BulkPushSendsOnlyWhatDiffersAndSkipsTombstonedSessions) {
  add_session("aaaaaaaaaaaaa", "a");
  add_session("bbbbbbbbbbbbb", "b");
  set_ref(repo.get(), ref("aaaaaaaaaaaaa", "lines/wipupdate123"), checkpoint({{"w", "1"}}));
  set_ref(repo.get(), "refs/vornelith/deleted/ccccccccccccc", make_commit(repo.get(), {{"delete.json", "{}"}}));
  add_session("ccccccccccccc", "c");

  EXPECT_EQ(push_all_session_meta(bare, auth), 8u);
  // Per session, its payloads from the payload repository, then its other records.
  EXPECT_EQ(pushes, 4);
  auto on_origin = refs_under(origin, "refs/vornelith/");
  EXPECT_EQ(on_origin.size(), 8u);
  for (const auto& [name, id] : refs_under(bare, "refs/vornelith/sessions/aaaaaaaaaaaaa/")) {
    if (name.find("wipupdate") != std::string::npos) {
      EXPECT_FALSE(on_origin.contains(name));
    } else {
      EXPECT_EQ(on_origin[name], id) << name;
    }
  }
  EXPECT_TRUE(refs_under(origin, "refs/vornelith/sessions/ccccccccccccc/").empty());

  // A matching origin: one ls-remote, nothing sent.
  pushes = 0;
  EXPECT_EQ(push_all_session_meta(bare, auth), 0u);
  EXPECT_EQ(pushes, 0);

  // One moved line is all the next bulk push sends.
  git_oid next = checkpoint({{"f", "b2"}}, {*store_ref(ref("bbbbbbbbbbbbb", "lines/l1"))});
  set_ref(repo.get(), ref("bbbbbbbbbbbbb", "lines/l1"), next);
  EXPECT_EQ(push_all_session_meta(bare, auth), 1u);
  EXPECT_EQ(origin_ref(ref("bbbbbbbbbbbbb", "lines/l1")), next);
}

TEST_F(RecordPushTest, OneFailingSessionIsReportedAfterTheOthersWerePushed) {
  add_session("aaaaaaaaaaaaa", "a");
  git_oid b = add_session("bbbbbbbbbbbbb", "b");
  // Another device moved b's line elsewhere on origin: the plain line update is refused.
  git_oid theirs = checkpoint({{"f", "theirs"}});
  copy_to_origin(theirs);
  set_origin_ref(ref("bbbbbbbbbbbbb", "lines/l1"), theirs);
  LogCapture logs;
  EXPECT_EQ(thrown_text([&] { push_all_session_meta(bare, auth); }),
            "session ref push failed for 1 of 2 session(s); first error: Git provider rejected push: " +
                ref("bbbbbbbbbbbbb", "lines/l1") + ": non-fast-forward");
  EXPECT_TRUE(logs.contains("ruzorivuv session meta push failed for short_sid=bbbbbbbbbbbbb bare=" + bare.string()));
  EXPECT_TRUE(origin_ref(ref("aaaaaaaaaaaaa", "lines/l1")));
  EXPECT_EQ(origin_ref(ref("bbbbbbbbbbbbb", "lines/l1")), theirs);
  // The refused line aside, b's other records went out.
  EXPECT_EQ(origin_ref(ref("bbbbbbbbbbbbb", "published")), b);
}

TEST_F(RecordPushTest, SinglePushSendsEveryRecordOfASessionWithoutMeta) {
  git_oid tip = add_session(sid, "s");
  git_reference* meta = nullptr;
  ASSERT_EQ(git_reference_lookup(&meta, repo.get(), ref(sid, "meta").c_str()), 0);
  git_reference_delete(meta);
  git_reference_free(meta);
  set_ref(repo.get(), ref(sid, "lines/nested/deeper"), tip);
  EXPECT_EQ(push_session_meta(bare, sid, auth), 4u);
  EXPECT_EQ(origin_ref(ref(sid, "lines/nested/deeper")), tip);
  // Unchanged refs are sent again without a remote map: the remote has them, nothing changes.
  EXPECT_EQ(push_session_meta(bare, sid, auth), 4u);
}

TEST_F(RecordPushTest, ArchiveRefsDecideHowARewrittenLineIsPushed) {
  git_oid old_tip = checkpoint({{"f", "old"}});
  git_oid rewritten = checkpoint({{"f", "new"}});
  git_oid elsewhere = checkpoint({{"f", "elsewhere"}});
  const std::string line = ref(sid, "lines/l1");
  const std::string archive = ref(sid, "base-update-archive/l1/" + oid_to_hex(old_tip));
  set_ref(repo.get(), line, rewritten);
  set_ref(repo.get(), archive, old_tip);
  for (auto id : {old_tip, rewritten, elsewhere}) copy_to_origin(id);
  const std::string forced_archive = "+" + archive + ":" + archive;
  struct Case {
    const char* name;
    std::optional<git_oid> remote;
    std::vector<std::string> specs;
  };
  for (const Case& c : std::vector<Case>{
           {"remote has no such line", std::nullopt, {forced_archive, line + ":" + line}},
           {"rewrite already arrived", rewritten, {forced_archive}},
           {"remote still at the old tip", old_tip, {forced_archive, "+" + line + ":" + line}},
           {"remote moved elsewhere", elsewhere, {line + ":" + line}},
       }) {
    SCOPED_TRACE(c.name);
    auto o = open(origin);
    if (c.remote) {
      set_ref(o.get(), line, *c.remote);
    } else {
      git_reference* r = nullptr;
      if (git_reference_lookup(&r, o.get(), line.c_str()) == 0) git_reference_delete(r);
      git_reference_free(r);
    }
    EXPECT_EQ(session_record_refspecs(repo.get(), sid, auth), c.specs);
  }
  // With the old tip still there, the rewrite goes out with force.
  set_origin_ref(line, old_tip);
  EXPECT_EQ(push_session_meta(bare, sid, auth), 2u);
  EXPECT_EQ(origin_ref(line), rewritten);
  EXPECT_EQ(origin_ref(archive), old_tip);
}

// Two devices with stores on one origin, served over smart HTTP so that the remote's own
// compare-and-swap of each ref update runs as it does on a real host.
class TwoDevicesTest : public RecordPushTest {
 protected:
  void SetUp() override {
    RecordPushTest::SetUp();
    served = home.home() / "srv";
    std::filesystem::create_directories(served);
    server = std::make_unique<environment::testing::GitHttpServer>(served);
  }
  // Fresh stores of devices A and B, their origin, and a record both know.
  void fresh(const std::string& name) {
    origin = served / (name + ".git");
    init_repo(origin, true);
    url = server->url(name + ".git");
    a = home.home() / name / "a/repos/acme/widget";
    b = home.home() / name / "b/repos/acme/widget";
    for (const auto& store : {a, b}) {
      auto r = init_repo(store, true);
      git_remote* remote = nullptr;
      ASSERT_EQ(git_remote_create(&remote, r.get(), "origin", url.c_str()), 0);
      git_remote_free(remote);
    }
    SessionMeta record;
    record.short_sid = sid;
    record.source = "new";
    record.title = "first title";
    record.branch_name = "first-branch";
    // Written as the program writes a session's records: into its own objects.
    auto writer = open(a);
    environment::store_objects::scope_to_session(writer.get(), sid);
    session_meta::write_to_repo(writer.get(), sid, record, "session meta: create");
    push_session_meta(a, sid, auth);
    ASSERT_EQ(fetch(b), std::nullopt);
  }
  std::optional<std::string> fetch(const std::filesystem::path& store) {
    return bare_fetch::fetch_ruzorivuv_bare_repo(store, url, std::nullopt);
  }
  SessionMeta on_origin() { return session_meta::load_from_repo(open(origin).get(), sid); }

  std::filesystem::path served, a, b;
  std::string url;
  std::unique_ptr<environment::testing::GitHttpServer> server;
};

TEST_F(TwoDevicesTest, ChangesOfOneRecordMadeAtOnceOnTwoDevicesBothArrive) {
  struct Case {
    const char* name;
    const char* point;  // where in B's push A's push lands
    bool bulk;          // B pushes every session (lease on the remote listing) or this one
    bool beside = false;  // B's store holds another session's work, in that session's directory
  };
  for (const Case& c : std::vector<Case>{
           {"a-before", "push: start", false},
           {"a-within", "push: negotiated", false},
           {"bulk", "push: start", true},
           {"beside-another-session", "push: start", false, true},
       }) {
    SCOPED_TRACE(c.name);
    fresh(c.name);
    if (HasFatalFailure()) return;
    if (c.beside) {
      const std::string other = "0a1b2c3d4e5f6";
      auto writer = open(b);
      environment::store_objects::scope_to_session(writer.get(), other);
      set_ref(writer.get(), ref(other, "lines/l1"), checkpoint({{"o.txt", "the other session's"}}, {}, writer.get()));
    }
    // Each device fetched before it pushes, and each changed another field meanwhile.
    ASSERT_TRUE(SessionMeta::update_title(a, sid, "title from a"));
    ASSERT_TRUE(SessionMeta::update_branch_name(b, sid, "branch-from-b"));
    ASSERT_EQ(fetch(b), std::nullopt);
    bool raced = false;
    {
      sync_points::ScopedObserver race([&](std::string_view p) {
        if (raced || p != c.point) return;
        raced = true;
        push_session_meta(a, sid, auth);
      });
      if (c.bulk) {
        push_all_session_meta(b, auth);
      } else {
        push_session_meta(b, sid, auth);
      }
    }
    ASSERT_TRUE(raced);
    ASSERT_EQ(fetch(a), std::nullopt);

    SessionMeta record = on_origin();
    EXPECT_EQ(record.title, "title from a");
    EXPECT_EQ(record.branch_name, "branch-from-b");
    const std::string meta = ref(sid, "meta");
    auto remote = ref_target(open(origin).get(), meta);
    EXPECT_EQ(ref_target(open(a).get(), meta), remote);
    EXPECT_EQ(ref_target(open(b).get(), meta), remote);
    // Every version of the record, fetched for the merge or merged, is the session's own object.
    for (const auto& store : {a, b})
      for (const auto& id : objects_between(store, *remote))
        EXPECT_FALSE(holds(store / "objects", id)) << id << " lies in the shared objects of " << store;
  }
}

TEST_F(TwoDevicesTest, ARecordThatKeepsMovingIsNeverOverwritten) {
  fresh("moving");
  ASSERT_TRUE(SessionMeta::update_branch_name(b, sid, "branch-from-b"));
  // A new version from A lands before each of B's pushes.
  int pushes = 0;
  bool inside = false;
  {
    sync_points::ScopedObserver race([&](std::string_view p) {
      if (inside || p != "push: start") return;
      inside = true;
      ++pushes;
      SessionMeta::update_title(a, sid, "title " + std::to_string(pushes));
      push_session_meta(a, sid, auth);
      inside = false;
    });
    EXPECT_EQ(thrown_text([&] { push_session_meta(b, sid, auth); }),
              "git op push session meta failed: " + ref(sid, "meta") + " kept moving on the remote");
  }
  // The first push and three of a merged version.
  EXPECT_EQ(pushes, 4);
  EXPECT_EQ(on_origin().title, "title 4");
  EXPECT_EQ(on_origin().branch_name, "first-branch");
  // B still holds its change and delivers it once the remote holds still.
  push_session_meta(b, sid, auth);
  EXPECT_EQ(on_origin().title, "title 4");
  EXPECT_EQ(on_origin().branch_name, "branch-from-b");
}

class ClaimsTest : public RecordPushTest {};

TEST_F(ClaimsTest, ArchiveRefNames) {
  git_oid id = checkpoint({{"f", "x"}});
  const std::string hex = oid_to_hex(id);
  EXPECT_EQ(base_update_archive_refname("refs/vornelith/sessions/abc/lines/l1", id),
            "refs/vornelith/sessions/abc/base-update-archive/l1/" + hex);
  for (const char* bad : {"refs/vornelith/sessions/abc/lines/l1/x", "refs/vornelith/sessions/abc/lines/",
                          "refs/vornelith/sessions//lines/l1", "refs/heads/abc/lines/l1"}) {
    EXPECT_FALSE(base_update_archive_refname(bad, id)) << bad;
  }
}

TEST_F(ClaimsTest, RewritePushIsForcedOnlyWhileOriginHoldsTheOldTip) {
  git_oid old_tip = checkpoint({{"f", "old"}});
  git_oid rewritten = checkpoint({{"f", "new"}});
  const std::string line = ref(sid, "lines/l1");
  set_ref(repo.get(), line, rewritten);
  set_ref(repo.get(), ref(sid, "payloads/" + oid_to_hex(rewritten)), make_commit(repo.get(), {{".vorn/p", "1"}}));

  EXPECT_EQ(thrown_text([&] { push_base_update_line_rewrite(bare, line, old_tip, rewritten, auth); }),
            "base-update line rewrite race on " + line + ": remote tip None does not match expected old tip " +
                oid_to_hex(old_tip));
  EXPECT_FALSE(origin_ref(line));

  copy_to_origin(old_tip);
  set_origin_ref(line, old_tip);
  EXPECT_EQ(push_base_update_line_rewrite(bare, line, old_tip, rewritten, auth), 3u);
  EXPECT_EQ(origin_ref(line), rewritten);
  const std::string archive = ref(sid, "base-update-archive/l1/" + oid_to_hex(old_tip));
  EXPECT_EQ(origin_ref(archive), old_tip);
  EXPECT_EQ(store_ref(archive), old_tip);

  // A device that moves the line between the check and the push wins.
  git_oid theirs = checkpoint({{"f", "theirs"}});
  copy_to_origin(theirs);
  set_origin_ref(line, old_tip);
  sync_points::ScopedObserver seam([&](std::string_view p) {
    if (p == "claims: remote checked") set_origin_ref(line, theirs);
  });
  EXPECT_EQ(thrown_text([&] { push_base_update_line_rewrite(bare, line, old_tip, rewritten, auth); }),
            "base-update line rewrite race on " + line + ": remote tip Some(\"" + oid_to_hex(theirs) +
                "\") does not match expected old tip " + oid_to_hex(old_tip));
  EXPECT_EQ(origin_ref(line), theirs);
}

TEST_F(ClaimsTest, StaleOrTemporaryRewritesNeverConnect) {
  git_oid old_tip = checkpoint({{"f", "old"}});
  git_oid rewritten = checkpoint({{"f", "new"}});
  git_oid moved = checkpoint({{"f", "moved"}});
  const std::string line = ref(sid, "lines/l1");
  set_ref(repo.get(), line, moved);
  // An origin that cannot be reached shows that no connection is tried.
  git_remote_set_url(repo.get(), "origin", (home.home() / "nowhere.git").c_str());
  EXPECT_EQ(thrown_text([&] { push_base_update_line_rewrite(bare, line, old_tip, rewritten, auth); }),
            "local line " + line + " no longer points at rewritten tip " + oid_to_hex(rewritten) + ": current tip " +
                oid_to_hex(moved));
  EXPECT_EQ(push_base_update_line_rewrite(bare / "missing", ref(sid, "lines/wipupdate1"), old_tip, rewritten, auth), 0u);
  EXPECT_EQ(push_claim_ref(bare, sid, auth), false);
  EXPECT_EQ(pushes, 0);
}

TEST_F(ClaimsTest, ClaimIsPushedWithForceAndDeletedOnTheRemoteOnly) {
  const std::string claim = ref(sid, "base-update-claim");
  git_oid mine = make_commit(repo.get(), {{"claim.json", "mine"}});
  git_oid theirs = make_commit(origin_repo.get(), {{"claim.json", "theirs"}});
  set_origin_ref(claim, theirs);
  set_ref(repo.get(), claim, mine);
  EXPECT_TRUE(push_claim_ref(bare, sid, auth));
  EXPECT_EQ(origin_ref(claim), mine);
  EXPECT_TRUE(delete_claim_ref_on_remote(bare, sid, auth));
  EXPECT_FALSE(origin_ref(claim));
  EXPECT_EQ(store_ref(claim), mine);
  EXPECT_EQ(pushes, 2);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::publish

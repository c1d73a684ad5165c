// Transactional state: the initial pointers, the refresh and the behind-base probe.

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "manager_fixture.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/probes.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

class StateTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    repo = make_repo("app");
    project = add_project(repo, "Widget", false, "https://example.com/acme/widget.git");
  }
  session::SessionInfo create(const std::string& branch) {
    auto r = request(project);
    r.branch_name = branch;
    r.base_branch = "main";
    return manager->create_session_inner(r);
  }
  // The behind-base events since the last call, as JSON.
  std::vector<codec::Json> behind_events() {
    std::vector<codec::Json> out;
    for (const auto& e : drain()) {
      if (e.name == "session:behind_base_status") out.push_back(codec::Json::parse(e.payload_json));
    }
    return out;
  }
  // Moves main, its remote-tracking ref and its hidden base ref to a commit.
  void move_base(const std::string& oid) {
    for (auto ref : {"refs/heads/main", "refs/remotes/origin/main", "refs/vornelith/base/main"}) {
      git_ok(repo, {"update-ref", ref, oid});
    }
  }
  std::filesystem::path repo;
  std::string project;
};

TEST_F(StateTest, AnchorOnlyWhenTheRemoteTipIsTheLiveHead) {
  const auto head = git_ok(repo, {"rev-parse", "HEAD"});
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/same", head});
  const auto same = create("feature/same");
  auto row = db::get_session_transactional_state(db, same.id);
  EXPECT_EQ(row->publish_anchor_oid, head);
  EXPECT_EQ(row->last_seen_remote_oid, head);
  EXPECT_EQ(row->upstream_base_tip_oid, head);
  EXPECT_EQ(row->rewrite_state, "clean");

  git_ok(repo, {"checkout", "-q", "-b", "side"});
  const auto other = commit_file(repo, "x.txt", "x");
  git_ok(repo, {"checkout", "-q", "main"});
  git_ok(repo, {"update-ref", "refs/remotes/origin/feature/other", other});
  const auto differs = create("feature/other");
  row = db::get_session_transactional_state(db, differs.id);
  EXPECT_FALSE(row->publish_anchor_oid);
  EXPECT_EQ(row->last_seen_remote_oid, other);

  // The remote ref gone: the last value stays.
  git_ok(repo, {"update-ref", "-d", "refs/remotes/origin/feature/other"});
  row = manager->refresh_session_transactional_state(differs.id);
  EXPECT_EQ(row->last_seen_remote_oid, other);
}

TEST_F(StateTest, ColdStartTakesTheLastPublishedCheckpoint) {
  const auto s = create("feature/cold");
  db.execute("UPDATE session_transactional_state_v2 SET upstream_base_tip_oid = NULL WHERE id = ?1", s.id);
  db::set_session_last_published_checkpoint_id(db, s.id, "c0ffee");
  LogCapture logs;
  const auto row = manager->refresh_session_transactional_state(s.id);
  EXPECT_EQ(row.current_checkpoint_id, "c0ffee");
  EXPECT_TRUE(logs.contains("refresh_session_transactional_state: initializing current_checkpoint_id for " + s.id +
                            " to c0ffee (cold start)"));
}

TEST_F(StateTest, BehindBaseProbe) {
  const auto base0 = git_ok(repo, {"rev-parse", "main"});
  const auto s = create("feature/probe");
  db.execute("UPDATE session_transactional_state_v2 SET upstream_base_tip_oid = NULL WHERE id = ?1", s.id);
  drain();

  // First refresh: the tip is recorded, not behind.
  manager->refresh_session_transactional_state(s.id);
  auto events = behind_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["behind"], false);
  EXPECT_TRUE(events[0]["newBaseOid"].is_null());
  EXPECT_EQ(db::get_session_transactional_state(db, s.id)->upstream_base_tip_oid, base0);

  // The base advanced: behind, the stored tip kept, on every refresh.
  const auto base1 = commit_file(repo, "more.txt", "more");
  move_base(base1);
  for (int i = 0; i < 2; ++i) {
    manager->refresh_session_transactional_state(s.id);
    events = behind_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["behind"], true);
    EXPECT_EQ(events[0]["newBaseOid"], base1);
    EXPECT_EQ(db::get_session_transactional_state(db, s.id)->upstream_base_tip_oid, base0);
  }

  // The base rewritten (no descendant of the stored tip), and the session's line already holds it.
  git_ok(repo, {"checkout", "-q", "--orphan", "rewritten"});
  const auto rewritten = commit_file(repo, "new.txt", "new");
  git_ok(repo, {"checkout", "-q", "-f", "main"});
  move_base(rewritten);
  const auto bare = ruzorivuv::repo_path::vornelith_home() / "repos/acme/widget";
  const auto sid = short_sid_for_session_id(s.id);
  const auto line = "refs/vornelith/sessions/" + sid + "/lines/l1";
  git_ok(root, {"init", "-q", "--bare", bare.string()});
  git_ok(bare, {"fetch", "-q", repo.string(), "+" + rewritten + ":" + line});
  const auto wt = ruzorivuv::repo_path::vornelith_home() / "w" / sid;
  git_ok(bare, {"worktree", "add", "-q", "--detach", wt.string(), line});
  git_ok(wt, {"symbolic-ref", "HEAD", line});

  manager->refresh_session_transactional_state(s.id);
  events = behind_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["behind"], false);
  EXPECT_EQ(db::get_session_transactional_state(db, s.id)->upstream_base_tip_oid, rewritten);
}

TEST_F(StateTest, UnknownSessionAndProbes) {
  try {
    manager->refresh_session_transactional_state("nobody");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Session not found: nobody");
  }
  const auto a = git_ok(repo, {"rev-parse", "HEAD"});
  const auto b = commit_file(repo, "b.txt", "b");
  EXPECT_TRUE(session::is_anchor_in_base_ancestry(repo, a, b));
  EXPECT_FALSE(session::is_anchor_in_base_ancestry(repo, a, a));
  git_ok(repo, {"update-ref", "refs/remotes/origin/renamed", b});
  git_ok(repo, {"update-ref", "refs/remotes/origin/HEAD", b});
  EXPECT_EQ(session::remote_branch_with_tip(repo, b, "old", {"main"}), "renamed");
  EXPECT_FALSE(session::remote_branch_with_tip(repo, b, "renamed", {"main"}));
  EXPECT_EQ(session::resolve_session_seed_branch(db, "none", repo, std::string("  ")), "main");
  EXPECT_EQ(session::resolve_session_seed_branch(db, "none", repo, std::string(" dev ")), " dev ");
}

}  // namespace
}  // namespace vornelith::testing

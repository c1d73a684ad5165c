#include <gtest/gtest.h>

#include "../ruzorivuv/session_worktree_fixture.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "manager_fixture.hpp"
#include "ruzorivuv/payload_commit.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/worktrees.hpp"

namespace vornelith::testing {
namespace {

class ForkTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    make_repo("proj");
    store = make_store("proj");
    project_id = add_project(root / "proj", "My App", false, std::string("https://example.com/acme/widget.git"));
    auto r = request(project_id, "cfg-claude");
    r.base_branch = "main";
    source = manager->create_session_inner(r).id;
    sid = short_sid_for_session_id(source);
    ruzorivuv::session_create::CreateInputs in;
    in.session_id = source;
    in.base_branch = "main";
    line_id = ruzorivuv::session_create::mirror_session(store, in).line_id;
    repo = environment::open_repository(store.string());
    git_oid tip{};
    ASSERT_EQ(git_reference_name_to_id(&tip, repo.get(), "refs/heads/main"), 0);
    // Checkpoints taken in 2020 (seconds), older than the project's own commit.
    a = checkpoint(tip, 1'600'000'000, "a");
    b = checkpoint(a, 1'600'000'100, "b");
    c = checkpoint(b, 1'600'000'100, "c");  // the same time as b, nearer the tip
    set_ref(repo.get(), ruzorivuv::worktree::line_ref_name(sid, line_id), c);
    ruzorivuv::worktree::materialize_session_worktree(store, ruzorivuv::repo_path::vornelith_home(), sid);
  }
  git_oid checkpoint(const git_oid& parent, int64_t seconds, const std::string& name) {
    return make_commit_at(repo.get(), seconds, {{"f", name}}, {parent}, name + "\n\nVornelith-Kind: manual\n");
  }
  std::string hex(const git_oid& id) { return environment::oid_to_hex(id); }
  std::string error_of(int64_t ms) {
    try {
      manager->fork_session_from_recording_time(source, ms);
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "ok";
  }

  std::filesystem::path store;
  environment::RepoPtr repo;
  std::string project_id, source, sid, line_id;
  git_oid a{}, b{}, c{};
};

TEST_F(ForkTest, TimeBeforeEveryCommitCreatesNoSession) {
  size_t before = manager->list_sessions().size();
  EXPECT_EQ(error_of(1'500'000'000'000),
            "user_message: No substrate commit exists at or before that recording point; the session may have had no "
            "commits captured yet at that moment.");
  EXPECT_EQ(manager->list_sessions().size(), before);
}

TEST_F(ForkTest, PicksTheCommitCurrentAtTheTime) {
  struct Case {
    int64_t ms;
    git_oid expected;
  };
  const std::vector<Case> cases = {
      {1'600'000'000'000, a},  // equal to a's time
      {1'600'000'050'000, a},
      {1'600'000'100'000, c},  // b and c tie: the one nearer the tip
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.ms);
    auto fork = manager->fork_session_from_recording_time(source, cs.ms);
    auto row = db.query_one("SELECT forked_from_session_id, forked_from_checkpoint_id, fork_kind FROM sessions_v2 "
                            "WHERE id = ?1",
                            fork.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get<std::string>("forked_from_session_id"), source);
    EXPECT_EQ(row->get<std::string>("forked_from_checkpoint_id"), hex(cs.expected));
    EXPECT_EQ(row->get<std::string>("fork_kind"), "dvr_continue");
    EXPECT_EQ(fork.title, "fork from recording");
    EXPECT_EQ(fork.agent_type, "claude-code");
    EXPECT_EQ(fork.cli_session_id,
              *deterministic_cli_session_uuid("claude-code", short_sid_for_session_id(fork.id)));
    EXPECT_TRUE(manager->get_session(fork.id).has_value());
    const std::string new_sid = short_sid_for_session_id(fork.id);
    auto lines = git_ok(store, {"for-each-ref", "--format=%(objectname)",
                                "refs/vornelith/sessions/" + new_sid + "/lines/"});
    EXPECT_EQ(lines, hex(cs.expected));
  }
}

TEST_F(ForkTest, RecordingChunkTimeAndSourceScrollback) {
  // A checkpoint whose trailer says 1500 ms into a recording that started at 1700000000 s.
  git_oid timed = make_commit_at(repo.get(), 1'600'000'200, {{"f", "timed"}}, {c},
                                 "timed\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: 1500\n");
  TempDir payload;
  write_file(payload.path() / "recording" / "0001.cast",
             "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1700000000}\n[1.5,\"o\",\"x\"]\n");
  write_file(payload.path() / "scrollback", "source scrollback");
  ruzorivuv::vorn::write_payload_ref_from_state_dir(repo.get(), payload.path(), sid, timed);
  set_ref(repo.get(), ruzorivuv::worktree::line_ref_name(sid, line_id), timed);
  auto fork = manager->fork_session_from_recording_time(source, 1'700'000'001'500);
  auto row = db.query_one("SELECT forked_from_checkpoint_id FROM sessions_v2 WHERE id = ?1", fork.id);
  EXPECT_EQ(row->get<std::string>("forked_from_checkpoint_id"), hex(timed));
  auto scrollback = db::get_session_terminal_scrollback(db, fork.id);
  ASSERT_TRUE(scrollback.has_value());
  EXPECT_EQ(std::string(scrollback->begin(), scrollback->end()), "source scrollback");
}

TEST_F(ForkTest, AFailedStoreWriteLeavesNoRowOrEntry) {
  manager->set_fork_store_writer([](const std::filesystem::path&, const ruzorivuv::fork::ForkInputs&) {
    throw ruzorivuv::fork::Error::git_op("update-ref", "injected");
  });
  const size_t before = manager->list_sessions().size();
  EXPECT_EQ(error_of(1'600'000'100'000), "internal: git op update-ref failed: injected");
  EXPECT_EQ(manager->list_sessions().size(), before);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), static_cast<int64_t>(before));
}

TEST_F(ForkTest, CloneUrlRefusalsKeepTokensOut) {
  db.execute("UPDATE projects SET clone_url = ?1 WHERE id = ?2", std::string("https://bob:t0ken@example.com/"),
             project_id);
  EXPECT_EQ(error_of(1'600'000'000'000), "internal: ruzorivuv fork: unparseable clone URL https://example.com/");
  db.execute("UPDATE projects SET clone_url = NULL WHERE id = ?1", project_id);
  EXPECT_EQ(error_of(1'600'000'000'000),
            "invalid_operation: This session's project has no remote clone URL, so it has no substrate bare repo to "
            "fork from.");
}

}  // namespace
}  // namespace vornelith::testing

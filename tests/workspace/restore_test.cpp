#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "pty/claude_conversations.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/wip.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/restore.hpp"
#include "workspace_fixture.hpp"

namespace vornelith::workspace {
namespace {

namespace stdfs = std::filesystem;
using testing::write_file;

class RestoreTest : public testing::WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    write_file(worktree / "a.txt", "one\n");
    cp1 = ruzorivuv_create_checkpoint(worktree, session_id, "one", std::nullopt, std::nullopt, std::nullopt,
                                      std::string("scroll one"))
              .id;
    write_file(worktree / "a.txt", "two\n");
    cp2 = ruzorivuv_create_checkpoint(worktree, session_id, "two", std::nullopt, std::nullopt, std::nullopt,
                                      std::string("scroll two"))
              .id;
    drain();
  }
  RestoreCheckpointResult restore(const std::string& target) {
    auto ctx = prepare_restore_context_for_target(target, app, session_id, *environment::parse_full_oid(target));
    return run_restore_session_checkpoint_with_events(std::move(ctx), app, session_id, ports);
  }
  std::string capture_wip_now() {
    auto wip = ruzorivuv::worktree::capture_wip(ruzorivuv::repo_path::vornelith_home(), sid, std::nullopt, std::nullopt);
    EXPECT_TRUE(wip.has_value());
    return environment::oid_to_hex(wip->commit);
  }
  std::string cp1, cp2;
};

TEST_F(RestoreTest, OrdinaryTargetMovesToANewLineAndPushesOnce) {
  const std::string line_before = head_ref();
  write_file(worktree / "a.txt", "uncommitted\n");
  auto result = restore(cp1);
  EXPECT_EQ(codec::encode(result).dump(), fmt::format(R"({{"status":"restored","checkpointId":"{}"}})", cp1));
  EXPECT_NE(head_ref(), line_before);
  EXPECT_EQ(head_of(worktree), cp1);
  EXPECT_EQ(testing::read_file(worktree / "a.txt"), "one\n");
  EXPECT_EQ(pushes, std::vector<std::string>{session_id + " ruzorivuv_restore_checkpoint"});
  EXPECT_EQ(current_checkpoint_mirror(), cp1);
  EXPECT_EQ(terminals->killed(), std::vector<std::string>{session_id});
  EXPECT_EQ(terminals->scrollback(session_id), "scroll one");
  auto stored = db::get_session_terminal_scrollback(db, session_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "scroll one");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"session:restore_started", "session:restore_complete"}));
  // The uncommitted edit was kept as a WIP of the session.
  EXPECT_NE(testing::git_ok(worktree, {"for-each-ref", "--format=%(refname)", "refs/vornelith/wip/" + sid + "/"}), "");
}

TEST_F(RestoreTest, CurrentWipComesBackAsUncommittedChanges) {
  write_file(worktree / "a.txt", "work in progress\n");
  const std::string wip = capture_wip_now();
  write_file(worktree / "a.txt", "two\n");
  auto result = restore(wip);
  EXPECT_EQ(result.status, "restored");
  EXPECT_EQ(result.checkpoint_id, wip);
  EXPECT_EQ(head_of(worktree), cp2);
  EXPECT_EQ(testing::read_file(worktree / "a.txt"), "work in progress\n");
  EXPECT_EQ(current_checkpoint_mirror(), cp2);
  EXPECT_TRUE(pushes.empty());
}

TEST_F(RestoreTest, WipOnAnOldBaseNeedsABaseUpdate) {
  write_file(worktree / "a.txt", "work in progress\n");
  const std::string wip = capture_wip_now();
  persist_current_checkpoint_mirror(app, session_id, cp2);
  // The base branch moves on in the store.
  auto bare = environment::open_repository(store.string());
  git_oid main_tip{};
  ASSERT_EQ(git_reference_name_to_id(&main_tip, bare.get(), "refs/heads/main"), 0);
  testing::make_commit(bare.get(), {{"README.md", "moved on\n"}}, {main_tip}, std::string("refs/heads/main"));
  auto result = restore(wip);
  EXPECT_EQ(result.status, "base-update-required");
  EXPECT_EQ(result.checkpoint_id, wip);
  EXPECT_TRUE(head_ref().starts_with("refs/vornelith/sessions/" + sid + "/lines/wipupdate")) << head_ref();
  EXPECT_EQ(current_checkpoint_mirror(), cp2);
  EXPECT_TRUE(pushes.empty());
}

TEST_F(RestoreTest, FailingHistoryCaptureChangesNothing) {
  auto conversation = manager->get_session(session_id)->cli_session_id;
  stdfs::create_directories(*pty::claude_history_path(worktree, conversation));  // unreadable as a file
  write_file(worktree / "a.txt", "keep me\n");
  const std::string line_before = head_ref();
  try {
    restore(cp1);
    FAIL() << "restored";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
  }
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "session:restore_started");
  EXPECT_EQ(events[1].name, "session:restore_failed");
  EXPECT_NE(events[1].payload_json.find("\"error\":\"Internal error: "), std::string::npos) << events[1].payload_json;
  EXPECT_TRUE(terminals->killed().empty());
  EXPECT_EQ(head_ref(), line_before);
  EXPECT_EQ(testing::read_file(worktree / "a.txt"), "keep me\n");
}

TEST_F(RestoreTest, FailedChunkWriteHandsTheChunkBack) {
  terminals->record_output("unsaved stretch");
  ASSERT_TRUE(terminals->wait_tape_has_output("unsaved stretch"));
  {
    // The first payload file write of this thread fails: the recording chunk's.
    ruzorivuv::vorn::fault::ScopedFault fault(ruzorivuv::vorn::fault::Point::FileWrite, 0);
    capture_extra_live_state_into_session_state(app, session_id, worktree, ports);
  }
  ASSERT_EQ(terminals->restored().size(), 1u);
  EXPECT_NE(terminals->restored()[0].find(terminals->on_tape("unsaved stretch")), std::string::npos);
  EXPECT_TRUE(terminals->wait_tape_has_output("unsaved stretch"));
  auto state = ruzorivuv::vorn::session_state_dir_for_worktree(worktree) / "recording";
  EXPECT_FALSE(stdfs::exists(state) && !stdfs::is_empty(state));
}

TEST_F(RestoreTest, PayloadWithoutScrollbackClearsColumnAndLiveBuffer) {
  db::set_session_terminal_scrollback(db, session_id, db::Blob{'o', 'l', 'd'});
  terminals->replace_scrollback(session_id, "old live");
  // The line's starting commit carries no payload and no scrollback.
  const std::string start = testing::git_ok(worktree, {"rev-parse", cp1 + "^"});
  auto result = restore(start);
  EXPECT_EQ(result.status, "restored");
  EXPECT_EQ(db::get_session_terminal_scrollback(db, session_id), std::nullopt);
  EXPECT_EQ(terminals->scrollback(session_id), "");
  EXPECT_FALSE(stdfs::exists(ruzorivuv::vorn::session_state_dir_for_worktree(worktree)));
}

TEST_F(RestoreTest, ContextRefusalsKeepTokensOut) {
  db.execute("UPDATE projects SET clone_url = ?1 WHERE id = ?2", std::string("https://user:s3cret@example.com/"),
             project_id);
  git_oid target = *environment::parse_full_oid(cp1);
  try {
    prepare_restore_context_for_target(cp1, app, session_id, target);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Could not derive bare repo path from clone URL https://example.com/");
  }
  db.execute("UPDATE projects SET clone_url = '' WHERE id = ?1", project_id);
  try {
    prepare_restore_context_for_target(cp1, app, session_id, target);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Project " + project_id + " has no clone URL; restore requires a Git-backed repository");
  }
}

}  // namespace
}  // namespace vornelith::workspace

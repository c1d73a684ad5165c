// The checkpoint listing and restore commands through the command table, over a real store
// worktree of a session whose project has a local bare origin.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../workspace/workspace_fixture.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "ruzorivuv/wip.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/restore.hpp"

namespace vornelith::testing {
namespace {

using codec::Json;

class SessionCheckpointCommandsTest : public WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    write_file(worktree / "a.txt", "one\n");
    cp1 = workspace::ruzorivuv_create_checkpoint(worktree, session_id, "one", std::nullopt, std::nullopt,
                                                 std::nullopt, std::string("scroll one"))
              .id;
    write_file(worktree / "a.txt", "two\n");
    cp2 = workspace::ruzorivuv_create_checkpoint(worktree, session_id, "two", std::nullopt, std::nullopt,
                                                 std::nullopt, std::string("scroll two"))
              .id;
    drain();
  }
  Json call(const std::string& name, Json args) {
    args["session_id"] = session_id;
    return commands::command_table().call(app, name, args);
  }
  std::string failure_of(const std::string& name, const Json& args) {
    try {
      call(name, args);
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "ok";
  }
  std::vector<std::string> listed(const Json& limit) {
    std::vector<std::string> ids;
    for (const auto& row : call("list_session_checkpoints", {{"limit", limit}})) ids.push_back(row["id"]);
    return ids;
  }
  // Event names, and the payload of every "session:checkpoint_restored".
  std::pair<std::vector<std::string>, std::vector<Json>> events() {
    std::pair<std::vector<std::string>, std::vector<Json>> out;
    for (const auto& e : drain()) {
      out.first.push_back(e.name);
      if (e.name == "session:checkpoint_restored") out.second.push_back(Json::parse(e.payload_json));
    }
    return out;
  }
  std::string cp1, cp2;
};

TEST_F(SessionCheckpointCommandsTest, ListingLimitAndDiffs) {
  EXPECT_EQ(listed(0), std::vector<std::string>{});
  EXPECT_EQ(listed(-1), (std::vector<std::string>{cp2, cp1}));
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{cp2, cp1}));
  EXPECT_EQ(listed(1), std::vector<std::string>{cp2});
  EXPECT_EQ(listed(10), (std::vector<std::string>{cp2, cp1}));

  const auto summary = call("get_checkpoint_diff_summary", {{"checkpoint_id", cp2}});
  EXPECT_EQ(summary, (Json{{"changeCount", 1},
                           {"hasPublishableWork", false},
                           {"changedFiles", {{{"path", "a.txt"}, {"status", "modified"}}}}}));
  const auto diff = call("get_checkpoint_file_diff", {{"checkpoint_id", cp2}, {"file_path", "a.txt"}, {"mode", "unified"}});
  EXPECT_NE(diff.dump().find("+two"), std::string::npos) << diff.dump();
  EXPECT_EQ(failure_of("get_checkpoint_diff_summary", {{"checkpoint_id", "xyz"}}), "not_found: Checkpoint not found: xyz");
}

TEST_F(SessionCheckpointCommandsTest, RestoreRefusesABadIdBeforeAnyEventAndAnnouncesTheRestoredCheckpoint) {
  EXPECT_EQ(failure_of("restore_session_checkpoint", {{"checkpoint_id", "xyz"}}).rfind(
                "invalid_operation: Ruzorivuv checkpoint id must be a commit OID; got xyz: ", 0),
            0u);
  EXPECT_TRUE(drain().empty());

  EXPECT_EQ(call("restore_session_checkpoint", {{"checkpoint_id", cp1}}),
            (Json{{"status", "restored"}, {"checkpointId", cp1}}));
  EXPECT_EQ(head_of(worktree), cp1);
  const auto [names, restored] = events();
  EXPECT_EQ(names, (std::vector<std::string>{"session:restore_started", "session:restore_complete",
                                             "session:checkpoint_restored"}));
  EXPECT_EQ(restored, (std::vector<Json>{{{"sessionId", session_id}, {"checkpointId", cp1}}}));
}

TEST_F(SessionCheckpointCommandsTest, ARestoreThatNeedsABaseUpdateIsNotAnnouncedAsRestored) {
  write_file(worktree / "a.txt", "work in progress\n");
  auto wip = ruzorivuv::worktree::capture_wip(ruzorivuv::repo_path::vornelith_home(), sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip.has_value());
  write_file(worktree / "a.txt", "two\n");
  auto bare = environment::open_repository(store.string());
  git_oid main_tip{};
  ASSERT_EQ(git_reference_name_to_id(&main_tip, bare.get(), "refs/heads/main"), 0);
  make_commit(bare.get(), {{"README.md", "moved on\n"}}, {main_tip}, std::string("refs/heads/main"));
  const auto result = call("restore_session_checkpoint", {{"checkpoint_id", environment::oid_to_hex(wip->commit)}});
  EXPECT_EQ(result["status"], "base-update-required");
  EXPECT_EQ(events().first, (std::vector<std::string>{"session:restore_started", "session:restore_complete"}));
}

TEST_F(SessionCheckpointCommandsTest, RestoreToBaseFallsBackToOriginsBranch) {
  // The store's guard hook refuses ref edits by the git program: made through libgit2.
  const std::string main_tip = git_ok(store, {"rev-parse", "refs/heads/main"});
  {
    auto bare = environment::open_repository(store.string());
    set_ref(bare.get(), "refs/remotes/origin/main", *environment::parse_full_oid(main_tip));
    git_reference* local = nullptr;
    ASSERT_EQ(git_reference_lookup(&local, bare.get(), "refs/heads/main"), 0);
    ASSERT_EQ(git_reference_delete(local), 0);
    git_reference_free(local);
  }
  workspace::persist_current_checkpoint_mirror(app, session_id, cp2);
  EXPECT_TRUE(call("restore_session_to_base", Json::object()).is_null());
  EXPECT_EQ(head_of(worktree), main_tip);
  EXPECT_EQ(current_checkpoint_mirror(), std::nullopt);
  const auto [names, restored] = events();
  EXPECT_EQ(names.back(), "session:checkpoint_restored");
  EXPECT_EQ(restored, (std::vector<Json>{{{"sessionId", session_id}, {"checkpointId", nullptr}}}));

  // Without a base branch nothing is attempted.
  manager->update_session_base_branch(session_id, std::nullopt);
  EXPECT_EQ(failure_of("restore_session_to_base", Json::object()),
            fmt::format("invalid_operation: Session {} has no base_branch; restore-to-base needs one", session_id));
}

TEST_F(SessionCheckpointCommandsTest, RestoreRefusalsBeforeTheRestorePathRuns) {
  // Ids that are no commit ids; a shorter hex run parses and is handed on as received.
  for (const std::string& id : {std::string(), std::string(41, 'a'), std::string("12g4")}) {
    EXPECT_EQ(failure_of("restore_session_checkpoint", {{"checkpoint_id", id}})
                  .rfind("invalid_operation: Ruzorivuv checkpoint id must be a commit OID; got " + id + ": ", 0),
              0u)
        << id;
  }
  EXPECT_EQ(events().first, std::vector<std::string>{});
  EXPECT_EQ(failure_of("restore_session_checkpoint", {{"checkpoint_id", cp1.substr(0, 7)}}).find("must be a commit OID"),
            std::string::npos);
  events();  // the restore path ran for it and reported its own failure

  manager->update_session_base_branch(session_id, std::string());
  EXPECT_EQ(failure_of("restore_session_to_base", Json::object()),
            fmt::format("invalid_operation: Session {} has no base_branch; restore-to-base needs one", session_id));
  manager->update_session_base_branch(session_id, std::string("main"));
  db.execute("UPDATE projects SET clone_url = 'https://example.com/' WHERE id = ?1", project_id);
  EXPECT_EQ(failure_of("restore_session_to_base", Json::object()),
            "invalid_operation: Could not derive bare repo path from clone URL https://example.com/");
  EXPECT_EQ(events().first, std::vector<std::string>{});
}

}  // namespace
}  // namespace vornelith::testing

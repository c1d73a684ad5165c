// The workspace read commands through the command table, over a real store worktree of a session
// whose project has a local bare origin.

#include <gtest/gtest.h>

#include "../workspace/workspace_fixture.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;

class SessionWorkspaceCommandsTest : public WorkspaceSessionTest {
 protected:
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
};

TEST_F(SessionWorkspaceCommandsTest, PathsLeavingTheWorktreeAreRefusedByEveryFileCommand) {
  fs_write(worktree / "a", "hello\n");
  fs_write(root / "secret", "outside\n");
  stdfs::create_symlink(root / "secret", worktree / "out");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "invalid_operation: Path traversal rejected"},
      {"a/../../x", "invalid_operation: Path traversal rejected"},
      {"a/..", "invalid_operation: Path traversal rejected"},
      {"/etc/passwd", "invalid_operation: Absolute paths not allowed"},
      {"out", "invalid_operation: Path traversal rejected"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure_of("get_workspace_file_info", {{"file_path", path}}), expected);
    EXPECT_EQ(failure_of("get_workspace_file_content", {{"file_path", path}}), expected);
    EXPECT_EQ(failure_of("get_workspace_diff", {{"file_path", path}, {"mode", "unified"}}), expected);
  }
  EXPECT_EQ(call("get_workspace_file_content", {{"file_path", "./a"}}), "hello\n");
  EXPECT_EQ(call("get_workspace_file_info", {{"file_path", "./a"}}), (Json{{"size", 6}, {"is_binary", false}}));
  EXPECT_EQ(call("get_workspace_file_info", {{"file_path", "missing"}}), (Json{{"size", 0}, {"is_binary", false}}));
  EXPECT_EQ(failure_of("get_workspace_file_content", {{"file_path", "missing"}}),
            "not_found: File not found: missing");
}

TEST_F(SessionWorkspaceCommandsTest, ContentListingStatusAndDiff) {
  fs_write(worktree / "latin1.txt", "caf\xE9\n");
  EXPECT_EQ(failure_of("get_workspace_file_content", {{"file_path", "latin1.txt"}}).substr(0, 4), "io: ");
  EXPECT_EQ(call("get_workspace_file_content", {{"file_path", "latin1.txt"}, {"binary", true}}), "Y2Fm6Qo=");
  EXPECT_EQ(failure_of("get_workspace_file_content", {{"file_path", "latin1.txt"}, {"binary", nullptr}}).substr(0, 4),
            "io: ");

  fs_write(worktree / "new.txt", "one\ntwo\n");
  fs_write(worktree / ".vorn/state.json", "{}");
  const auto files = call("list_workspace_files", Json::object());
  EXPECT_NE(std::find(files.begin(), files.end(), "new.txt"), files.end());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));

  // Runtime files under .vorn are never part of the status.
  const auto status = call("get_workspace_status", Json::object());
  EXPECT_EQ(status["changeCount"], 2) << status.dump();
  for (const auto& f : status["changedFiles"]) {
    EXPECT_FALSE(f["path"].get<std::string>().starts_with(".vorn")) << status.dump();
  }
  EXPECT_TRUE(status.contains("hasPublishableWork"));

  // A file new since the last checkpoint: its old side is empty.
  const auto diff = call("get_workspace_diff", {{"file_path", "new.txt"}, {"mode", "unified"}});
  ASSERT_TRUE(diff.is_object());
  EXPECT_NE(diff.dump().find("+one"), std::string::npos) << diff.dump();
}

TEST_F(SessionWorkspaceCommandsTest, AClosedSessionAnswersEmptyWithoutTouchingTheWorktree) {
  // Its pull request known and its branch gone from the project repository: closed.
  manager->update_session_branch(session_id, "feature/gone");
  manager->update_session_pr_and_record_if_changed(session_id, 9, std::string("https://x/pull/9"),
                                                   std::string("merged"), "test");
  fs_write(worktree / "dirty.txt", "x\n");
  EXPECT_EQ(call("get_workspace_diff", {{"file_path", "dirty.txt"}}), Json::object());
  EXPECT_EQ(call("get_workspace_status", Json::object()),
            (Json{{"changeCount", 0}, {"hasPublishableWork", false}, {"changedFiles", Json::array()},
                  {"unlistedChangeCount", 0}}));
}

}  // namespace
}  // namespace vornelith::testing

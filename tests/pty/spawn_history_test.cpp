// Spawns bring the agents' own conversation files in line with the worktree's stored history,
// and conversation ids that are not plain names never name a file or reach a program.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty/claude_conversations.hpp"
#include "pty/codex_rollouts.hpp"
#include "pty/pty_manager.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed find
// in the test and not as an exception.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A root that does not exist counts as 0, so an expected 0 holds both when the directory was never
// made and when it holds no regular file. Directories themselves are not counted.
size_t count_files(const stdfs::path& root) {
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return 0;
  size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Members are declared in the order they depend on each other: worktree, codex_home and
// opencode_log are built from dir, so dir has to come first. Destruction runs the other way, so
// manager is gone before env, dir and home.
struct SpawnHistory : ::testing::Test {
  HermeticHome home;
  TempDir dir;
  ScopedEnv env;
  stdfs::path worktree = dir / "wt";
  stdfs::path codex_home = dir / "codex";
  stdfs::path opencode_log = dir / "opencode.log";
  PtyManager manager;

  SpawnHistory() {
    stdfs::create_directories(worktree);
    stdfs::create_directories(codex_home);
    // Set before any spawn, so that rollouts land under the directory the tests count and search.
    env.set("CODEX_HOME", codex_home.string());
    // A fake opencode that logs its arguments and knows no conversation.
    auto fake = dir.write("bin/opencode", "#!/bin/sh\necho \"$@\" >> '" + opencode_log.string() + "'\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    // The old value is read before the override. The fake's directory goes in front, so "opencode"
    // resolves to the script while the shell and "true" are still found behind it.
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // The started command is only "true"; agent_type and the arguments are what select the history
  // preparation under test. The key depends on the type alone, so the session is killed before
  // returning, as tests spawn the same type more than once.
  void spawn(const std::string& agent_type, std::vector<std::string> args) {
    PtySpawnRequest r;
    r.key = "s-" + agent_type;
    r.command = "true";
    r.args = std::move(args);
    r.cwd = worktree.string();
    r.agent_type = agent_type;
    manager.spawn(r);
    manager.kill(r.key);
  }
};

// The stored line carries the id "old" and is resumed as "conv1": the written file has to be named
// after the new id and hold it inside, with the message text kept.
TEST_F(SpawnHistory, ClaudeConversationIsRestoredFromTheWorktreesHistory) {
  std::string stored = "{\"type\":\"user\",\"sessionId\":\"old\",\"cwd\":\"/elsewhere\",\"message\":\"hello\"}\n";
  ruzorivuv::vorn::replace_agent_history(worktree, stored);
  spawn("claude-code", {"--resume", "conv1"});
  auto path = claude_history_path(worktree, "conv1");
  ASSERT_TRUE(path);
  auto written = read_all(*path);
  EXPECT_NE(written.find("\"sessionId\":\"conv1\""), std::string::npos) << written;
  EXPECT_NE(written.find("hello"), std::string::npos);
}

TEST_F(SpawnHistory, CodexWithoutStoredHistoryGetsAnEmptyRollout) {
  spawn("codex", {"resume", "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000"});
  auto rollout = find_codex_rollout_by_id(codex_home / "sessions", "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000");
  ASSERT_TRUE(rollout);
  EXPECT_NE(read_all(*rollout).find("session_meta"), std::string::npos);
  // "resume" with nothing after it prepares nothing.
  spawn("codex", {"resume"});
  // The count covers the whole codex_home, so 1 means the second spawn added no file anywhere
  // below it.
  EXPECT_EQ(count_files(codex_home), 1u);
}

// The fake appends its arguments to the log before it fails, so finding the id there shows that
// the program was asked about this conversation.
TEST_F(SpawnHistory, OpenCodeConversationIsAskedForThenSeeded) {
  spawn("opencode", {"-s", "ses_plain"});
  auto log = read_all(opencode_log);
  EXPECT_NE(log.find("ses_plain"), std::string::npos) << log;
}

TEST_F(SpawnHistory, IdsThatAreNotPlainNamesWriteNothingAndReachNoProgram) {
  // History is stored first, so that the missing files below are due to the ids and not to there
  // being nothing to restore.
  ruzorivuv::vorn::replace_agent_history(worktree, "{\"type\":\"user\",\"sessionId\":\"old\",\"cwd\":\"/x\"}\n");
  LogCapture logs;
  // One id climbs out of its directory, one holds a separator and one would read as an option.
  for (const char* id : {"../x", "a/b", "-rf"}) {
    spawn("claude-code", {"--resume", id});
    spawn("codex", {"resume", id});
    spawn("opencode", {"-s", id});
  }
  EXPECT_EQ(count_files(codex_home), 0u);
  EXPECT_EQ(count_files(home.home() / ".claude"), 0u);
  // The fake creates the log with its first command, so no log means it was never started.
  EXPECT_FALSE(stdfs::exists(opencode_log));
  // From the worktree, which is dir/wt, the id "../x" would resolve to this path.
  EXPECT_FALSE(stdfs::exists(dir / "x"));
  EXPECT_TRUE(logs.contains("the conversation id is not a plain name"));
}

}  // namespace
}  // namespace vornelith::pty

#include "pty/native_history.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pty/claude_conversations.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct NativeHistory : ::testing::Test {
  HermeticHome home;
  TempDir dir;
  ScopedEnv env;
  stdfs::path codex = dir / "codex";
  stdfs::path calls = dir / "opencode.calls";
  stdfs::path worktree = dir / "wt";

  NativeHistory() {
    stdfs::create_directories(worktree);
    env.set("CODEX_HOME", codex.string());
    // Exports "known" as JSON, "text" as plain text, fails for the rest; deletes report not found.
    auto fake = dir.write("bin/opencode",
                          "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n"
                          "if [ \"$1\" = export ] && [ \"$2\" = known ]; then echo '{\"id\":\"known\"}'; exit 0; fi\n"
                          "if [ \"$1\" = export ] && [ \"$2\" = text ]; then echo 'hello'; exit 0; fi\n"
                          "if [ \"$1\" = session ]; then echo \"Session $3 not found\" >&2; exit 1; fi\n"
                          "exit 1\n");
    ::chmod(fake.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
};

TEST_F(NativeHistory, ClaudeConversationFileIsStoredUnlessEmptyAndCleared) {
  auto path = claude_history_path(worktree, "c1");
  ASSERT_TRUE(path);
  EXPECT_EQ(native_agent_history_for_checkpoint("claude-code", "c1", worktree), std::nullopt);
  stdfs::create_directories(path->parent_path());
  std::ofstream(*path).close();
  EXPECT_EQ(native_agent_history_for_checkpoint("claude-code", "c1", worktree), std::nullopt);
  std::ofstream(*path) << "{\"a\":1}\n";
  EXPECT_EQ(native_agent_history_for_checkpoint("claude-code", "c1", worktree), "{\"a\":1}\n");
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", worktree), std::nullopt);
  EXPECT_FALSE(stdfs::exists(*path));
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", worktree), std::nullopt);
  EXPECT_EQ(native_agent_history_for_checkpoint("shell", "c1", worktree), std::nullopt);
}

TEST_F(NativeHistory, OpenCodeExportIsStoredOnlyWhenItIsJson) {
  EXPECT_EQ(native_agent_history_for_checkpoint("opencode", "known", worktree), "{\"id\":\"known\"}\n");
  EXPECT_EQ(native_agent_history_for_checkpoint("opencode", "text", worktree), std::nullopt);
  EXPECT_EQ(native_agent_history_for_checkpoint("opencode", "missing", worktree), std::nullopt);
  testing::LogCapture logs;
  EXPECT_EQ(clear_native_agent_history("opencode", "missing", worktree), std::nullopt);
  EXPECT_FALSE(logs.contains("opencode session delete"));
  EXPECT_NE(read_all(calls).find("session delete missing"), std::string::npos);
}

TEST_F(NativeHistory, CodexRolloutsAreFoundInNestedDaysAndOnlyTheirsRemoved) {
  EXPECT_EQ(clear_native_agent_history("codex", "t1", worktree), std::nullopt);  // no sessions directory
  auto rollout = dir.write("codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
                           "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\"}}\n");
  auto near_miss = dir.write("codex/sessions/2026/01/03/rollout-2026-01-03T00-00-00-t1.json", "x");
  auto other = dir.write("codex/sessions/2026/01/03/rollout-2026-01-03T00-00-00-t2.jsonl", "y");
  EXPECT_EQ(native_agent_history_for_checkpoint("codex", "t1", worktree), read_all(rollout));
  EXPECT_EQ(clear_native_agent_history("codex", "t1", worktree), std::nullopt);
  EXPECT_FALSE(stdfs::exists(rollout));
  EXPECT_TRUE(stdfs::exists(near_miss));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_EQ(native_agent_history_for_checkpoint("codex", "t1", worktree), std::nullopt);
  EXPECT_EQ(empty_session_state_bootstrap("claude-code", "t2"), std::nullopt);
}

TEST_F(NativeHistory, IdsThatAreNotPlainNamesTouchNothing) {
  auto victim = dir.write("wt/victim.jsonl", "keep");
  for (const char* id : {"../x", "a/b", "-rf", ""}) {
    for (const char* agent : {"claude-code", "codex", "opencode"}) {
      EXPECT_EQ(native_agent_history_for_checkpoint(agent, id, worktree), std::nullopt) << agent << id;
      EXPECT_EQ(clear_native_agent_history(agent, id, worktree), std::nullopt) << agent << id;
    }
  }
  EXPECT_FALSE(stdfs::exists(calls));
  EXPECT_TRUE(stdfs::exists(victim));
}

}  // namespace
}  // namespace vornelith::pty

#include "pty/native_history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// What the capture reads of the conversation it is handed: the open file's bytes up to the size
// it had, or the export.
std::optional<std::string> stored(const std::optional<vornelith::pty::NativeHistory>& history) {
  if (!history) return std::nullopt;
  if (!history->file) return history->bytes;
  std::string bytes(history->size, '\0');
  EXPECT_EQ(::pread(history->file.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

std::optional<std::string> stored_history(std::string_view agent_type, std::string_view conversation_id,
                                          const stdfs::path& cwd, const opencode::Runner& runner = {},
                                          const std::optional<stdfs::path>& own_dir = {}) {
  return stored(native_agent_history_for_checkpoint(agent_type, conversation_id, cwd, runner, own_dir));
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
  EXPECT_EQ(stored_history("claude-code", "c1", worktree), std::nullopt);
  stdfs::create_directories(path->parent_path());
  std::ofstream(*path).close();
  EXPECT_EQ(stored_history("claude-code", "c1", worktree), std::nullopt);
  std::ofstream(*path) << "{\"a\":1}\n";
  EXPECT_EQ(stored_history("claude-code", "c1", worktree), "{\"a\":1}\n");
  // A FIFO in its place is a read error, never waited on.
  stdfs::remove(*path);
  ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
  EXPECT_THROW(native_agent_history_for_checkpoint("claude-code", "c1", worktree), NativeHistoryError);
  stdfs::remove(*path);
  std::ofstream(*path) << "{\"a\":1}\n";
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", worktree), std::nullopt);
  EXPECT_FALSE(stdfs::exists(*path));
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", worktree), std::nullopt);
  EXPECT_EQ(stored_history("shell", "c1", worktree), std::nullopt);
}

TEST_F(NativeHistory, OpenCodeIsTheExecutableTheRunnerNamesElseTheSearchPaths) {
  // The agent configuration's opencode, off the search path; the search path's own answers "path".
  const auto named = dir.write("elsewhere/opencode-1.2", "#!/bin/sh\necho '{\"by\":\"name\"}'\n");
  ::chmod(named.c_str(), 0755);
  const auto listed = dir.write("bin/opencode", "#!/bin/sh\necho '{\"by\":\"path\"}'\n");
  ::chmod(listed.c_str(), 0755);
  EXPECT_EQ(stored_history("opencode", "c1", worktree, {named.string(), {}}), "{\"by\":\"name\"}\n");
  EXPECT_EQ(stored_history("opencode", "c1", worktree), "{\"by\":\"path\"}\n");
  // Neither: the capture fails, naming the cause.
  stdfs::remove(listed);
  try {
    native_agent_history_for_checkpoint("opencode", "c1", worktree);
    ADD_FAILURE() << "no opencode ran";
  } catch (const NativeHistoryError& e) {
    EXPECT_STREQ(e.what(), "OpenCode binary not found");
  }
  EXPECT_EQ(stored_history("opencode", "c1", worktree, {named.string(), {}}), "{\"by\":\"name\"}\n");
}

TEST_F(NativeHistory, OpenCodeExportIsStoredOnlyWhenItIsJson) {
  EXPECT_EQ(stored_history("opencode", "known", worktree), "{\"id\":\"known\"}\n");
  EXPECT_EQ(stored_history("opencode", "text", worktree), std::nullopt);
  EXPECT_EQ(stored_history("opencode", "missing", worktree), std::nullopt);
  testing::LogCapture logs;
  EXPECT_EQ(clear_native_agent_history("opencode", "missing", worktree), std::nullopt);
  EXPECT_FALSE(logs.contains("opencode session delete"));
  EXPECT_NE(read_all(calls).find("session delete missing"), std::string::npos);
}

// An export that never ends fails once its limit passed, naming it; what it started went with it,
// a child in a session of its own included. A machine too busy for the export to start both
// within the limit tries again with twice the limit.
TEST_F(NativeHistory, AnExportPastItsLimitFailsAndEndsWhatItStarted) {
  const auto pids = dir / "pids";
  const auto hung = dir.write("elsewhere/opencode",
                              "#!/bin/sh\nsetsid sh -c 'echo $$ >> \"" + pids.string() + "\"; exec sleep 300' &\n"
                              "while [ ! -s '" + pids.string() + "' ]; do sleep 0.01; done\n"
                              "echo $$ >> '" + pids.string() + "'\nexec sleep 300\n");
  ::chmod(hung.c_str(), 0755);
  std::vector<pid_t> started;
  for (std::chrono::seconds limit{2}; started.size() < 2 && limit <= std::chrono::seconds(64); limit *= 2) {
    std::filesystem::remove(pids);
    try {
      native_agent_history_for_checkpoint("opencode", "c1", worktree, {hung.string(), {}}, {}, limit);
      ADD_FAILURE() << "the export ended";
    } catch (const NativeHistoryError& e) {
      EXPECT_EQ(e.what(), "run opencode [\"export\", \"c1\"]: no exit within " + std::to_string(limit.count()) + " s");
    }
    started.clear();
    std::ifstream in(pids);
    for (pid_t pid = 0; in >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 2u) << read_all(pids);
  for (pid_t pid : started) {
    // Killed: gone, or a zombie until its new parent reaps it.
    bool ended = false;
    for (int look = 0; look < 2000 && !ended; ++look) {
      const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
      ended = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended) << "process " << pid << " still runs";
  }
}

TEST_F(NativeHistory, CodexRolloutsAreFoundInNestedDaysAndOnlyTheirsRemoved) {
  EXPECT_EQ(clear_native_agent_history("codex", "t1", worktree), std::nullopt);  // no sessions directory
  auto rollout = dir.write("codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
                           "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\"}}\n");
  auto near_miss = dir.write("codex/sessions/2026/01/03/rollout-2026-01-03T00-00-00-t1.json", "x");
  auto other = dir.write("codex/sessions/2026/01/03/rollout-2026-01-03T00-00-00-t2.jsonl", "y");
  EXPECT_EQ(stored_history("codex", "t1", worktree), read_all(rollout));
  EXPECT_EQ(clear_native_agent_history("codex", "t1", worktree), std::nullopt);
  EXPECT_FALSE(stdfs::exists(rollout));
  EXPECT_TRUE(stdfs::exists(near_miss));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_EQ(stored_history("codex", "t1", worktree), std::nullopt);
  EXPECT_EQ(empty_session_state_bootstrap("claude-code", "t2"), std::nullopt);
}

// A sandboxed session's conversations lie in its own directory, which its agent writes: a link it
// put at the conversation file, or on the way to it, is left alone, and nothing of what it names
// is read (no outside file reaches the checkpoint) or removed.
TEST_F(NativeHistory, ASessionsOwnStoreIsReadBeneathItFollowingNoLink) {
  const stdfs::path own = dir / "own";
  auto secret = dir.write("secret/id_key", "outside secret\n");
  const std::string project = "projects/" + encode_claude_project_dir(worktree);
  struct Case {
    std::string type, id, rel;
  } cases[] = {
      {"claude-code", "c1", project + "/c1.jsonl"},
      {"codex", "t1", "sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    stdfs::remove_all(own);
    auto file = dir.write("own/" + c.rel, "{\"own\":1}\n");
    EXPECT_EQ(stored_history(c.type, c.id, worktree, {}, own), "{\"own\":1}\n");
    // A link at the file.
    stdfs::remove(file);
    stdfs::create_symlink(secret, file);
    EXPECT_EQ(stored_history(c.type, c.id, worktree, {}, own), std::nullopt);
    EXPECT_EQ(clear_native_agent_history(c.type, c.id, worktree, {}, own), std::nullopt);
    EXPECT_EQ(read_all(secret), "outside secret\n");
    // A link on the way: the store's middle directory names the secret's.
    stdfs::path middle = file.parent_path();
    stdfs::remove_all(middle);
    stdfs::create_directories(secret.parent_path());
    stdfs::copy_file(secret, secret.parent_path() / file.filename());
    stdfs::create_directory_symlink(secret.parent_path(), middle);
    EXPECT_EQ(stored_history(c.type, c.id, worktree, {}, own), std::nullopt);
    clear_native_agent_history(c.type, c.id, worktree, {}, own);
    EXPECT_TRUE(stdfs::exists(secret.parent_path() / file.filename()));
    stdfs::remove(secret.parent_path() / file.filename());
  }
  // The user's store is not the session's.
  auto users = claude_history_path(worktree, "c1");
  stdfs::create_directories(users->parent_path());
  std::ofstream(*users) << "{\"user\":1}\n";
  stdfs::remove_all(own);
  stdfs::create_directories(own);
  EXPECT_EQ(stored_history("claude-code", "c1", worktree, {}, own), std::nullopt);
}

TEST_F(NativeHistory, IdsThatAreNotPlainNamesTouchNothing) {
  auto victim = dir.write("wt/victim.jsonl", "keep");
  for (const char* id : {"../x", "a/b", "-rf", ""}) {
    for (const char* agent : {"claude-code", "codex", "opencode"}) {
      EXPECT_EQ(stored_history(agent, id, worktree), std::nullopt) << agent << id;
      EXPECT_EQ(clear_native_agent_history(agent, id, worktree), std::nullopt) << agent << id;
    }
  }
  EXPECT_FALSE(stdfs::exists(calls));
  EXPECT_TRUE(stdfs::exists(victim));
}

}  // namespace
}  // namespace vornelith::pty

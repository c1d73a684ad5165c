// A sandboxed session's own agent settings directory: what it is seeded with from the user's
// settings, that it is seeded once (the agent's changes stay), and that the user's sign-in files
// are the user's own files in it.

#include "session_services/private_agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "pty/claude_conversations.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::session_services::private_agent_settings {
namespace {

namespace stdfs = std::filesystem;

std::string pty_encode(const stdfs::path& p) { return pty::encode_claude_project_dir(p); }

class PrivateAgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    data = tmp.path() / "data";
    stdfs::create_directories(home);
    env.set("HOME", home.string());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      env.set(name, std::nullopt);
  }
  void write(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    fs::atomic_write(file, text);
  }
  testing::TempDir tmp;
  testing::ScopedEnv env;
  stdfs::path home, data;
};

TEST_F(PrivateAgentSettings, SeededOnceFromTheUsersSettingsWithTheSignInLinkedAndTheConversationsItsOwn) {
  write(home / ".claude/settings.json", "{\"user\": 1}");
  write(home / ".claude/commands/review.md", "review");
  write(home / ".claude/.credentials.json", "token-1");
  write(home / ".claude.json", "{\"state\": 1}");
  write(home / "dotfiles/agent.md", "shared by link");
  stdfs::create_directory_symlink(home / "dotfiles", home / ".claude/agents");

  auto own = prepare(data, "s1", "claude-code");
  ASSERT_TRUE(own);
  const stdfs::path dir = data / "agent-settings/s1/claude-code";
  EXPECT_EQ(own->dir, dir);
  EXPECT_EQ(own->env, (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", dir.string()},
                                                           {"XDG_CACHE_HOME", (dir / ".cache").string()},
                                                           {"npm_config_cache", (dir / ".npm").string()}}));
  EXPECT_EQ(fs::read_file(dir / "settings.json"), "{\"user\": 1}");
  EXPECT_EQ(fs::read_file(dir / "commands/review.md"), "review");
  EXPECT_EQ(fs::read_file(dir / ".claude.json"), "{\"state\": 1}");
  // A link of the user's is copied as what it names: the agent writes no user file through it.
  EXPECT_FALSE(stdfs::is_symlink(dir / "agents"));
  EXPECT_EQ(fs::read_file(dir / "agents/agent.md"), "shared by link");
  EXPECT_TRUE(stdfs::equivalent(dir / ".credentials.json", home / ".claude/.credentials.json"));
  // The conversation store is a directory of the session's own, no link to the user's.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dir / "projects")));
  EXPECT_FALSE(stdfs::exists(home / ".claude/projects"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The agent's changes stay; a sign-in file it lacks is linked at the next start.
  fs::atomic_write(dir / "settings.json", "{\"agent\": 1}");
  stdfs::remove(dir / ".credentials.json");
  write(home / ".claude/settings.json", "{\"user\": 2}");
  ASSERT_TRUE(prepare(data, "s1", "claude-code"));
  EXPECT_EQ(fs::read_file(dir / "settings.json"), "{\"agent\": 1}");
  EXPECT_TRUE(stdfs::equivalent(dir / ".credentials.json", home / ".claude/.credentials.json"));
  // A name the agent planted where a sign-in file goes is left alone, never followed.
  stdfs::remove(dir / ".credentials.json");
  stdfs::create_symlink(home / ".bashrc", dir / ".credentials.json");
  ASSERT_TRUE(prepare(data, "s1", "claude-code"));
  EXPECT_TRUE(stdfs::is_symlink(dir / ".credentials.json"));
  EXPECT_FALSE(stdfs::exists(home / ".bashrc"));
}

TEST_F(PrivateAgentSettings, EachAgentsVariableAndFiles) {
  write(home / ".codex/config.toml", "model = \"m\"\n");
  write(home / ".codex/auth.json", "{}");
  write(home / ".gemini/settings.json", "{}");
  write(home / ".gemini/oauth_creds.json", "{}");
  struct Case {
    std::string type, variable;
    std::vector<std::string> files;  // below the directory
  };
  write(home / ".local/share/opencode/auth.json", "{\"opencode\": 1}");
  for (const Case& c : std::vector<Case>{{"codex", "CODEX_HOME", {"config.toml", "auth.json", "sessions"}},
                                         {"gemini-cli", "GEMINI_CLI_HOME", {".gemini/settings.json", ".gemini/oauth_creds.json"}},
                                         {"opencode", "OPENCODE_CONFIG_DIR", {".local/share/opencode/auth.json"}}}) {
    SCOPED_TRACE(c.type);
    auto own = prepare(data, "s2", c.type);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->env.at(c.variable), own->dir.string());
    for (const auto& f : c.files) EXPECT_TRUE(stdfs::exists(own->dir / f)) << f;
  }
  EXPECT_FALSE(prepare(data, "s2", "script-agent"));
  EXPECT_THROW(prepare(data, "../s2", "codex"), Error);
  // OpenCode's data and state are the session's own; its sign-in is the user's file.
  auto own = prepare(data, "s2", "opencode");
  EXPECT_EQ(own->env.at("XDG_DATA_HOME"), (own->dir / ".local/share").string());
  EXPECT_EQ(own->env.at("XDG_STATE_HOME"), (own->dir / ".local/state").string());
  EXPECT_TRUE(stdfs::equivalent(own->dir / ".local/share/opencode/auth.json", home / ".local/share/opencode/auth.json"));
}

// A sign-in file is linked only where no link leads: a ".gemini" the agent replaced by a link to
// the user's own directory gets nothing written through it.
TEST_F(PrivateAgentSettings, SignInLinksGoThroughNoLinkTheAgentPlanted) {
  write(home / ".gemini/oauth_creds.json", "{\"token\": 1}");
  auto own = prepare(data, "s3", "gemini-cli");
  ASSERT_TRUE(own);
  write(home / "elsewhere/keep.txt", "keep");
  stdfs::remove_all(own->dir / ".gemini");
  stdfs::create_directory_symlink(home / "elsewhere", own->dir / ".gemini");
  ASSERT_TRUE(prepare(data, "s3", "gemini-cli"));
  EXPECT_FALSE(stdfs::exists(home / "elsewhere/oauth_creds.json"));
  EXPECT_TRUE(stdfs::is_symlink(own->dir / ".gemini"));
}

// A directory of an older release links the conversation store to the user's: at the agent's own
// start the link goes, and the conversations of the session's worktree (and only those) come over.
TEST_F(PrivateAgentSettings, AnOlderSharedStoreIsCarriedOverOnceForTheWorktree) {
  const stdfs::path worktree = tmp.path() / "wt";
  write(home / (".claude/projects/" + pty_encode(worktree) + "/c1.jsonl"), "{\"sessionId\": \"c1\"}\n");
  write(home / ".claude/projects/-other-project/c2.jsonl", "other\n");
  write(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
        nlohmann::json{{"type", "session_meta"}, {"payload", {{"id", "t1"}, {"cwd", worktree.string()}}}}.dump() + "\n");
  write(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-t2.jsonl",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t2\",\"cwd\":\"/elsewhere\"}}\n");
  struct Case {
    std::string type, store, carried, left;
  };
  for (const Case& c : std::vector<Case>{
           {"claude-code", "projects", "projects/" + pty_encode(worktree) + "/c1.jsonl", "projects/-other-project"},
           {"codex", "sessions", "sessions/2026/01/02/rollout-2026-01-02T00-00-00-t1.jsonl",
            "sessions/2026/01/02/rollout-2026-01-02T00-00-00-t2.jsonl"}}) {
    SCOPED_TRACE(c.type);
    auto own = prepare(data, "s4", c.type);
    ASSERT_TRUE(own);
    const stdfs::path user_store = home / (c.type == "codex" ? ".codex" : ".claude") / c.store;
    stdfs::remove_all(own->dir / c.store);
    stdfs::create_directory_symlink(user_store, own->dir / c.store);
    // Another run than the agent's own leaves the link (and follows it nowhere).
    ASSERT_TRUE(prepare(data, "s4", c.type));
    EXPECT_TRUE(stdfs::is_symlink(own->dir / c.store));
    ASSERT_TRUE(prepare(data, "s4", c.type, worktree));
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(own->dir / c.store)));
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(own->dir / c.carried)));
    EXPECT_FALSE(stdfs::exists(own->dir / c.left));
    // Once: a file the agent removes afterwards does not come back.
    stdfs::remove(own->dir / c.carried);
    ASSERT_TRUE(prepare(data, "s4", c.type, worktree));
    EXPECT_FALSE(stdfs::exists(own->dir / c.carried));
  }
}

}  // namespace
}  // namespace vornelith::session_services::private_agent_settings

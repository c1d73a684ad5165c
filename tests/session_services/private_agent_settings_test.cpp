// A sandboxed session's own agent settings directory: what it is seeded with from the user's
// settings, that it is seeded once (the agent's changes stay), and that the user's sign-in files
// are the user's own files in it.

#include "session_services/private_agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::session_services::private_agent_settings {
namespace {

namespace stdfs = std::filesystem;

class PrivateAgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    data = tmp.path() / "data";
    stdfs::create_directories(home);
    env.set("HOME", home.string());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "XDG_CONFIG_HOME"})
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

TEST_F(PrivateAgentSettings, SeededOnceFromTheUsersSettingsWithTheSignInLinkedAndTheConversationsShared) {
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
                                                           {"npm_config_cache", (dir / ".npm").string()}}));
  EXPECT_EQ(fs::read_file(dir / "settings.json"), "{\"user\": 1}");
  EXPECT_EQ(fs::read_file(dir / "commands/review.md"), "review");
  EXPECT_EQ(fs::read_file(dir / ".claude.json"), "{\"state\": 1}");
  // A link of the user's is copied as what it names: the agent writes no user file through it.
  EXPECT_FALSE(stdfs::is_symlink(dir / "agents"));
  EXPECT_EQ(fs::read_file(dir / "agents/agent.md"), "shared by link");
  EXPECT_TRUE(stdfs::equivalent(dir / ".credentials.json", home / ".claude/.credentials.json"));
  EXPECT_TRUE(stdfs::equivalent(dir / "projects", home / ".claude/projects"));
  EXPECT_EQ(own->shared_dirs, std::vector<stdfs::path>{home / ".claude/projects"});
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
  for (const Case& c : std::vector<Case>{{"codex", "CODEX_HOME", {"config.toml", "auth.json", "sessions"}},
                                         {"gemini-cli", "GEMINI_CLI_HOME", {".gemini/settings.json", ".gemini/oauth_creds.json"}},
                                         {"opencode", "OPENCODE_CONFIG_DIR", {}}}) {
    SCOPED_TRACE(c.type);
    auto own = prepare(data, "s2", c.type);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->env.at(c.variable), own->dir.string());
    for (const auto& f : c.files) EXPECT_TRUE(stdfs::exists(own->dir / f)) << f;
  }
  EXPECT_FALSE(prepare(data, "s2", "script-agent"));
  EXPECT_THROW(prepare(data, "../s2", "codex"), Error);
}

}  // namespace
}  // namespace vornelith::session_services::private_agent_settings

// The offered agent programs and the agent pool.

#include <gtest/gtest.h>

#include "agents/agent_pool.hpp"
#include "agents/command_resolution.hpp"
#include "agents/presets.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::agents {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::ScopedEnv;
using testing::TempDir;

class PresetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "bin");
    env.set("PATH", (dir / "bin").string());
    // A login shell that leaves a mark, so a test can tell whether it was asked.
    shell = dir.write("shell", "#!/bin/sh\necho asked >> '" + (dir / "asked").string() + "'\nexit 1\n");
    stdfs::permissions(shell, stdfs::perms(0755));
    env.set("SHELL", shell.string());
  }
  void install(const stdfs::path& at) {
    stdfs::create_directories(at.parent_path());
    dir.write("prog", "#!/bin/sh\nexit 0\n");
    stdfs::copy_file(dir / "prog", at, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(at, stdfs::perms(0755));
  }
  bool shell_asked() const { return stdfs::exists(dir / "asked"); }

  HermeticHome home;
  TempDir dir;
  ScopedEnv env;
  stdfs::path shell;
};

TEST_F(PresetsTest, NothingInstalledStillListsThreeUnavailablePresets) {
  // The system directories searched are the test's own, empty whatever this machine has installed.
  stdfs::create_directories(dir / "system");
  auto presets = available_agents({dir / "system"});
  std::vector<AgentPreset> expected = {
      {"claude-code", "Claude Code", "Anthropic's Claude Code agent", "claude", {}, false},
      {"codex", "OpenAI Codex", "OpenAI Codex coding agent", "codex", {}, false},
      {"opencode", "OpenCode", "OpenCode AI coding agent", "opencode", {}, false},
  };
  EXPECT_EQ(presets, expected);
  EXPECT_EQ(codec::dump(codec::encode(presets[0])),
            R"({"id":"claude-code","name":"Claude Code","description":"Anthropic's Claude Code agent",)"
            R"("command":"claude","args":[],"available":false})");
}

TEST_F(PresetsTest, FoundProgramsCarryTheirPath) {
  install(dir / "bin/codex");
  // Only in a user tool directory: found there without asking the shell.
  install(home.home() / ".cargo/bin/opencode");
  // A link to an executable counts as the executable.
  install(dir / "real/claude-real");
  stdfs::create_symlink(dir / "real/claude-real", dir / "bin/claude");

  // The search's system directories come after the user's own.
  install(dir / "system/opencode");
  auto presets = available_agents({dir / "system"});
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].command, (dir / "bin/claude").string());
  EXPECT_EQ(presets[1].command, (dir / "bin/codex").string());
  EXPECT_EQ(presets[2].command, (home.home() / ".cargo/bin/opencode").string());
  for (const auto& p : presets) {
    EXPECT_TRUE(p.available) << p.id;
    EXPECT_TRUE(p.args.empty());
  }
  EXPECT_FALSE(shell_asked());
}

TEST_F(PresetsTest, SearchOrderAndWhatIsNotAnExecutable) {
  // The search path wins over a user tool directory.
  install(dir / "bin/vornelith-fake-a");
  install(home.home() / ".local/bin/vornelith-fake-a");
  EXPECT_EQ(resolve_command("vornelith-fake-a"), (dir / "bin/vornelith-fake-a").string());

  // Neither a file without the execute bit nor a directory is a hit; the shell is asked last.
  dir.write("bin/vornelith-fake-b", "#!/bin/sh\n");
  stdfs::create_directories(dir / "bin/vornelith-fake-c");
  EXPECT_EQ(resolve_command("vornelith-fake-b"), std::nullopt);
  EXPECT_EQ(resolve_command("vornelith-fake-c"), std::nullopt);
  EXPECT_TRUE(shell_asked());

  // A name with a slash is tested as a path, not searched.
  EXPECT_EQ(resolve_command((dir / "bin/vornelith-fake-a").string()), (dir / "bin/vornelith-fake-a").string());
  env.set("PATH", dir.path().string());
  EXPECT_EQ(resolve_command("bin/vornelith-fake-a"), std::nullopt);

  // Without HOME the user tool directories are not searched.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(resolve_command("vornelith-fake-only-home"), std::nullopt);
}

TEST(AgentPoolTest, RegistrationAndLookUp) {
  AgentPool pool;
  EXPECT_FALSE(pool.is_agent_available("a", "codex"));

  pool.register_agent("a", "claude-code");
  pool.register_agent("a", "codex");  // the second type replaces the first
  EXPECT_EQ(pool.agent_type_of("a"), "codex");
  EXPECT_EQ(pool.find_agent("a", "opencode"), "a");
  // Another configuration of a registered type is available through it, but has no exact entry.
  EXPECT_EQ(pool.find_agent("b", "codex"), "a");
  EXPECT_EQ(pool.agent_type_of("b"), std::nullopt);
  EXPECT_FALSE(pool.is_agent_available("b", "claude-code"));

  pool.shutdown_all();
  EXPECT_FALSE(pool.is_agent_available("a", "codex"));
}

}  // namespace
}  // namespace vornelith::agents

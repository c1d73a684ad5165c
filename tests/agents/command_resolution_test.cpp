#include "agents/command_resolution.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vornelith::agents {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::ScopedEnv;
using testing::TempDir;

stdfs::path write_program(const TempDir& dir, const std::string& rel, const std::string& script) {
  auto p = dir.write(rel, "#!/bin/sh\n" + script);
  stdfs::permissions(p, stdfs::perms(0755));
  return p;
}

TEST(ExtraSearchDirs, ExistingDirectoriesInFixedOrder) {
  HermeticHome home;
  stdfs::create_directories(home.home() / ".cargo/bin");
  stdfs::create_directories(home.home() / ".local/bin");
  // A file of that name is not a directory.
  std::ofstream(home.home() / "go") << "x";

  // The system directories given, the missing one left out.
  TempDir system;
  stdfs::create_directories(system / "a");
  const std::vector<stdfs::path> system_dirs = {system / "a", system / "missing"};

  auto dirs = extra_search_dirs(system_dirs);
  std::vector<stdfs::path> expected = {home.home() / ".local/bin", home.home() / ".cargo/bin", system / "a"};
  EXPECT_EQ(dirs, expected);
  EXPECT_EQ(system_search_dirs(), std::vector<stdfs::path>{"/usr/local/bin"});

  ScopedEnv env;
  env.set("HOME", std::nullopt);
  EXPECT_EQ(extra_search_dirs(system_dirs), std::vector<stdfs::path>{system / "a"});
}

class ResolveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    env.set("SHELL", "/bin/false");
    stdfs::create_directories(dir / "bin");
  }
  HermeticHome home;
  TempDir dir;
  ScopedEnv env;
};

TEST_F(ResolveCommand, SearchPathThenUserToolDirectories) {
  auto on_path = write_program(dir, "bin/vornelith-fake-agent", "exit 0\n");
  auto in_home = write_program(dir, "unused", "exit 0\n");
  stdfs::create_directories(home.home() / ".local/bin");
  stdfs::copy_file(in_home, home.home() / ".local/bin/vornelith-fake-other");
  stdfs::copy_file(in_home, home.home() / ".local/bin/vornelith-fake-agent");

  EXPECT_EQ(resolve_command("vornelith-fake-agent"), on_path.string());
  EXPECT_EQ(resolve_command("vornelith-fake-other"), (home.home() / ".local/bin/vornelith-fake-other").string());
  EXPECT_EQ(resolve_command("vornelith-fake-missing"), std::nullopt);
}

TEST_F(ResolveCommand, AsksTheLoginShellLast) {
  struct Case {
    std::string name;
    std::string shell_script;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first line trimmed", "printf '  /opt/tools/agent  \\r\\nsecond\\n'\n", "/opt/tools/agent"},
      {"arguments as a login shell", "[ \"$1\" = -li ] && [ \"$2\" = -c ] && [ \"$3\" = 'which vornelith-fake-x' ] && echo ok\n", "ok"},
      {"failure status", "echo /opt/agent; exit 1\n", std::nullopt},
      {"empty first line", "printf '\\n/opt/agent\\n'\n", std::nullopt},
      {"no output", "exit 0\n", std::nullopt},
      {"invalid UTF-8", "printf '/opt/\\377\\n'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = write_program(dir, "shell", c.shell_script);
    env.set("SHELL", shell.string());
    EXPECT_EQ(resolve_command("vornelith-fake-x"), c.expected);
  }
}

TEST_F(ResolveCommand, NameNeverRunsAsShellCode) {
  env.set("SHELL", "/bin/sh");
  for (const std::string name : {"vornelith-fake-x; echo injected", "$(echo injected)", "a'b; echo injected; '"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve_command(name), std::nullopt);
  }
}

TEST_F(ResolveCommand, HangingLoginShellCountsAsNotFound) {
  auto shell = write_program(dir, "shell", "exec sleep 30\n");
  env.set("SHELL", shell.string());
  EXPECT_EQ(resolve_command("vornelith-fake-x", std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace vornelith::agents

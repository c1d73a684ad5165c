// The login-shell PATH probe, against small shell scripts standing in for the user's shell.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/login_path.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string fake_shell(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(LoginPathTest, UnsetOrInvalidShellFallsBackToBinSh) {
  ScopedEnv env;
  env.set("SHELL", std::nullopt);
  EXPECT_EQ(login_shell(), "/bin/sh");
  env.set("SHELL", std::string("/bin/\xff"));
  EXPECT_EQ(login_shell(), "/bin/sh");
  env.set("SHELL", std::string("/usr/bin/zsh"));
  EXPECT_EQ(login_shell(), "/usr/bin/zsh");
  // The real /bin/sh answers with the inherited PATH.
  env.set("SHELL", std::nullopt);
  auto path = probe_login_path();
  ASSERT_TRUE(path);
  EXPECT_NE(path->find('/'), std::string::npos);
}

TEST(LoginPathTest, ShellGetsLoginFlagsAndItsOutputIsJudged) {
  TempDir dir;
  auto args_file = dir / "args";
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"printf '%s\\n' \"$1|$2\" > '" + args_file.string() + "'; printf '/opt/bin:/usr/bin\\n   \\n'",
       "/opt/bin:/usr/bin"},
      // Unicode white space (no-break space, ideographic space) is trimmed as well.
      {"printf '\\302\\240 /a/b \\343\\200\\200'", "/a/b"},
      {"printf '/usr/bin'; exit 1", std::nullopt},
      {"printf 'no-slash-here'", std::nullopt},
      {"true", std::nullopt},
      {"printf '/usr/\\377bin'", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto shell = fake_shell(dir, "sh" + std::to_string(i), cases[i].body);
    EXPECT_EQ(probe_login_path({.shell = shell}), cases[i].expected) << cases[i].body;
  }
  std::ifstream args(args_file);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "-lc|printenv PATH");
}

TEST(LoginPathTest, SlowProfileIsKilledAtTheLimit) {
  TempDir dir;
  auto shell = fake_shell(dir, "slow", "sleep 6; printf '/late/bin'");
  // The clock runs 5 s ahead once the probe has started, so the limit passes at the first poll.
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  auto clock = [&] {
    auto now = std::chrono::steady_clock::now();
    return ++calls > 1 ? now + std::chrono::milliseconds(5100) : now;
  };
  auto path = probe_login_path({.shell = shell, .clock = clock});
  EXPECT_FALSE(path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(LoginPathTest, ApplySetsPathOnlyFromAnAcceptedProbe) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", std::string("/inherited/bin"));
  env.set("SHELL", fake_shell(dir, "fail", "printf '/usr/bin'; exit 1"));
  apply_login_shell_path();
  EXPECT_STREQ(std::getenv("PATH"), "/inherited/bin");
  env.set("SHELL", fake_shell(dir, "ok", "printf ' /from/profile:/usr/bin\\n'"));
  apply_login_shell_path();
  EXPECT_STREQ(std::getenv("PATH"), "/from/profile:/usr/bin");
}

}  // namespace
}  // namespace vornelith::app

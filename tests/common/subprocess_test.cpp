#include <gtest/gtest.h>

#include "common/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

TEST(SubprocessTest, RunsWithArgumentVectorAndNoShell) {
  ProcessOptions o;
  o.argv = {"printf", "%s|", "a b", "$HOME", ";", "*"};
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|;|*|");
}

TEST(SubprocessTest, FeedsStdinSetsEnvAndDirectory) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; printf '%s' \"$FOO\"; pwd; exit 3"};
  o.stdin_data = "input|";
  o.env["FOO"] = "bar|";
  o.cwd = dir.path();
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "input|bar|" + dir.path().string() + "\n");
}

TEST(SubprocessTest, DrainsLargeOutputOnBothPipes) {
  ProcessOptions o;
  // 2 MiB on stderr and stdout: a helper that waited before reading would deadlock here.
  o.argv = {"sh", "-c", "head -c 2097152 /dev/zero >&2; head -c 2097152 /dev/zero"};
  o.timeout = std::chrono::seconds(60);
  auto r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.err.size(), 2097152u);
  EXPECT_EQ(r.out.size(), 2097152u);
}

TEST(SubprocessTest, TimeOutKillsTheWholeGroup) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"};
  o.timeout = std::chrono::milliseconds(200);
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.out, "");
}

TEST(SubprocessTest, MissingProgramAndDirectoryAreSpawnErrors) {
  ProcessOptions o;
  o.argv = {"definitely-not-a-program-vornelith"};
  EXPECT_THROW(run_process(o), SpawnError);
  o.argv = {"true"};
  o.cwd = "/nonexistent/dir";
  EXPECT_THROW(run_process(o), SpawnError);
}

}  // namespace
}  // namespace vornelith

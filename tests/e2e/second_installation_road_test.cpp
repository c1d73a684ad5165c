// A second installation of the program on the same account (its own data directory and database,
// the same home and store home, as a packaged program beside a developer's build has) started
// beside the first: every session worktree of the first stays, the files never checkpointed in it
// included, whatever the second's start-up sweep finds. The second's own session, closed with a
// file never checkpointed, goes at its next start, that file kept on its line first as a WIP
// capture made under the session's walls; one holding a repository nested in it stays. Both
// sandbox modes.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class SecondInstallation : public ::testing::TestWithParam<SandboxMode> {};

TEST_P(SecondInstallation, KeepsTheFirstsWorktreesAndCapturesItsOwnClosedSessionBeforeRemovingIt) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device first(dir / "first");
  first.add_git_config(origin.rewrite());
  use_sandbox_mode(first, GetParam());
  first.start();
  expect_sandbox_mode(first, GetParam());
  Project on_first = set_up_project(first, origin, write_agent_script(dir.path()));
  std::vector<Session> firsts = {create_session(first, on_first), create_session(first, on_first, true)};
  for (const auto& s : firsts) {
    ASSERT_TRUE(stdfs::is_directory(s.worktree)) << first.log();
    fs::atomic_write(s.worktree / "unsaved.txt", "never checkpointed in " + s.id + "\n");
  }
  auto store = store_of(first);
  ASSERT_TRUE(store);
  auto each_worktree_stays = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& s : firsts) {
      EXPECT_TRUE(stdfs::exists(s.worktree / ".git")) << s.worktree;
      std::string text;
      EXPECT_NO_THROW(text = fs::read_file(s.worktree / "unsaved.txt"));
      EXPECT_EQ(text, "never checkpointed in " + s.id + "\n");
    }
    // The first still sees each as the user left it.
    for (const auto& s : firsts) {
      const Json status = first.remote().call("get_workspace_status", {{"session_id", s.id}});
      EXPECT_NE(status.dump().find("unsaved.txt"), std::string::npos) << status.dump();
    }
  };

  // The second: a data directory of its own, the first's home.
  Device second(dir / "second");
  second.extra_env["HOME"] = first.home().string();
  use_sandbox_mode(second, GetParam());
  auto swept = [&] {
    return eventually([&] { return second.log().find("Background startup tasks complete") != std::string::npos; },
                      120s);
  };
  second.start();
  ASSERT_TRUE(swept()) << second.log();
  each_worktree_stays("after the second's start");
  for (const auto& s : firsts)
    EXPECT_NE(second.log().find("of session " + short_sid_for_session_id(s.id) + ": the store "), std::string::npos)
        << "the kept worktree is not told\n" << second.log();

  // Its own sandboxed session, closed with a file never checkpointed, goes at its next start.
  Project on_second = set_up_project(second, origin, write_agent_script(dir / "second"));
  Session own = create_session(second, on_second, true);
  ASSERT_TRUE(stdfs::is_directory(own.worktree)) << second.log();
  fs::atomic_write(own.worktree / "unsaved.txt", "the second's own\n");
  second.remote().call("close_session", {{"session_id", own.id}});
  // Another, closed holding a repository of its own with history no capture keeps: it stays.
  Session nesting = create_session(second, on_second, true);
  ASSERT_TRUE(stdfs::is_directory(nesting.worktree)) << second.log();
  const stdfs::path nest = nesting.worktree / "nest";
  stdfs::create_directories(nest);
  second.git_ok({"init", "-q"}, nest);
  fs::atomic_write(nest / "inner.txt", "the nested repository's own\n");
  second.git_ok({"add", "inner.txt"}, nest);
  second.git_ok({"-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "inner"}, nest);
  second.remote().call("close_session", {{"session_id", nesting.id}});
  ASSERT_TRUE(second.stop().has_value());
  second.start();
  ASSERT_TRUE(swept()) << second.log();
  EXPECT_FALSE(stdfs::exists(own.worktree)) << second.log();
  EXPECT_EQ(fs::read_file(nest / "inner.txt"), "the nested repository's own\n") << second.log();
  EXPECT_NE(second.log().find("of session " + short_sid_for_session_id(nesting.id) +
                              ": it holds the repository nest, which no capture keeps"),
            std::string::npos)
      << second.log();
  const std::string sid = short_sid_for_session_id(own.id);
  EXPECT_NE(second.log().find("of session " + sid + ": its session " + own.id +
                              " is closed here; its changes are kept as WIP "),
            std::string::npos)
      << second.log();
  const std::string wips =
      first.git_ok({"for-each-ref", "--format=%(refname)", "refs/vornelith/wip/" + sid}, *store);
  ASSERT_FALSE(wips.empty()) << second.log();
  EXPECT_EQ(first.git_ok({"show", wips.substr(0, wips.find('\n')) + ":unsaved.txt"}, *store), "the second's own\n");
  each_worktree_stays("after the second's sweep of its own");

  for (Device* device : {&second, &first}) {
    auto status = device->stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device->log();
  }
  EXPECT_EQ(fsck_problems(first, *store), "");
}

INSTANTIATE_TEST_SUITE_P(BothModes, SecondInstallation, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

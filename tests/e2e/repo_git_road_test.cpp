// The read-only git tool through the started program's tool server: what git would read as the
// pager option, a pair of files for diff outside the project or an output file is refused and
// nothing runs or is read; ordinary inspection answers, and a sandboxed session's run is confined
// with the project's checkout readable.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "sandbox/landlock.hpp"
#include "support/outside_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

TEST(RepoGitRoad, RefusesWhatReadsOutsideOrRunsAndAnswersInspection) {
  ASSERT_GT(sandbox::landlock::query_kernel_abi(), 0) << "this kernel has no Landlock: the confined run cannot be shown";
  OutsideSandboxDir dir;
  ASSERT_TRUE(dir) << dir.why_not();
  ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;

  // A file of the user's beside the project, as ~/.ssh's keys are.
  const stdfs::path secret = device.home() / "id_secret";
  const std::string secret_text = "TOP-SECRET-KEY";
  fs::atomic_write(secret, secret_text + "\n");
  const stdfs::path marker = dir / "ran";
  Agent agent = device.agent();
  auto repo_git = [&](const std::string& directory, const std::vector<std::string>& args) {
    return agent.tool_text("repo_git", {{"directory", directory}, {"args", args}});
  };
  const std::vector<std::vector<std::string>> refused = {
      {"grep", "-iOtouch " + marker.string(), "."},
      {"grep", "--open-files-in=touch " + marker.string(), "."},
      {"diff", secret.string(), "/dev/null"},
      {"diff", "--stat", "/dev/null", secret.string()},
      {"diff", "--no-index", secret.string(), "/dev/null"},
      {"log", "--output=" + marker.string()},
  };
  for (const auto& args : refused) {
    Json result = agent.result("tools/call", {{"name", "repo_git"},
                                              {"arguments", {{"directory", session.worktree.string()}, {"args", args}}}});
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    const std::string text = result["content"][0].value("text", "");
    EXPECT_TRUE(text.starts_with("Refused: ")) << text;
    EXPECT_EQ(text.find(secret_text), std::string::npos) << text;
  }
  EXPECT_FALSE(stdfs::exists(marker));
  const std::string log = repo_git(session.worktree.string(), {"log", "--format=%H", "-1"});
  EXPECT_EQ(log, device.git_ok({"rev-parse", "HEAD"}, project.path));

  // A sandboxed session's git runs confined and still reads the checkout.
  Session sandboxed = create_session(device, project, true);
  ASSERT_FALSE(sandboxed.worktree.empty());
  EXPECT_EQ(repo_git(sandboxed.worktree.string(), {"log", "--format=%H", "-1"}), log) << device.log();
  EXPECT_NE(device.log().find("Sandbox: the repo_git run of session " + sandboxed.id + " runs confined"),
            std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing::e2e

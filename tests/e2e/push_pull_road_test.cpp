// An agent publishes its session and pulls from origin through the tool server of the started
// program: the origin is reached through an https URL that the user's git configuration rewrites.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(PushPullRoad, AnAgentPublishesItsCheckpointThenPulls) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(std::filesystem::is_directory(session.worktree)) << session.worktree;
  auto& remote = device.remote();
  Agent agent = device.agent();
  const std::string dirname = session.worktree.string();

  // Uncaptured work is refused.
  fs::atomic_write(session.worktree / "agent.txt", "written by the agent\n");
  McpReply refused = agent.post("tools/call", {{"name", "push"}, {"arguments", {{"directory", dirname}}}});
  EXPECT_NE(refused.body.find("Workspace has 1 uncommitted change(s). Capture a checkpoint before publishing."),
            std::string::npos)
      << refused.body;
  remote.call("create_session_checkpoint",
              {{"session_id", session.id}, {"title", "Agent work"}, {"description", "What the agent wrote"}});
  EXPECT_EQ(agent.tool_text("push", {{"directory", dirname}}),
            "Successfully pushed the session's line tip to the feature branch.");
  // The session's branch on origin holds the worktree's tip.
  std::string tip = device.git_ok({"rev-parse", "HEAD"}, session.worktree);
  while (!tip.empty() && tip.back() == '\n') tip.pop_back();
  const std::string published =
      device.git_ok({"for-each-ref", "--format=%(refname)", "--points-at", tip, "refs/heads/"}, origin.bare);
  EXPECT_NE(published.find("refs/heads/"), std::string::npos)
      << device.git_ok({"for-each-ref", "refs/heads/"}, origin.bare);

  // Someone else moves main; the agent merges it.
  auto other = dir / "other";
  device.git_ok({"clone", "-q", origin.url(), other.string()}, dir.path());
  device.git_ok({"config", "user.name", "O"}, other);
  device.git_ok({"config", "user.email", "o@example.com"}, other);
  fs::atomic_write(other / "theirs.txt", "from someone else\n");
  device.git_ok({"add", "theirs.txt"}, other);
  device.git_ok({"commit", "-q", "-m", "theirs"}, other);
  device.git_ok({"push", "-q", "origin", "main"}, other);
  EXPECT_EQ(agent.tool_text("pull", {{"directory", dirname}, {"branch", "main"}}),
            "Successfully pulled changes from origin/main using merge.");
  EXPECT_TRUE(std::filesystem::exists(session.worktree / "theirs.txt"));
  EXPECT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "git:fetch_complete"; }));
  device.stop();
}

}  // namespace
}  // namespace vornelith::testing::e2e

// An agent publishes its session and pulls from origin through the tool server of the started
// program: the origin is reached through an https URL that the user's git configuration rewrites.
// A forced push over a colleague's commit keeps that commit on the forge first, under a ref that
// outlives the session: with the origin a path, and over smart HTTP (where the fetch of that commit
// tells the forge what the store has) in a project with a second session at work, sandboxed
// sessions too (with the namespaces and without).

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "../environment/git_http_server.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "e2e/program.hpp"
#include "support/memory_bound.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

// Someone else's clone of the origin commits a file on `branch` and pushes it; the commit's id.
std::string colleague_pushes(const Device& device, const Origin& origin, const std::filesystem::path& clone,
                             const std::string& branch, const std::string& message) {
  device.git_ok({"clone", "-q", "-b", branch, origin.url(), clone.string()}, clone.parent_path());
  device.git_ok({"config", "user.name", "Colleague"}, clone);
  device.git_ok({"config", "user.email", "c@example.com"}, clone);
  fs::atomic_write(clone / "theirs.txt", "from someone else\n");
  device.git_ok({"add", "theirs.txt"}, clone);
  device.git_ok({"commit", "-q", "-m", message}, clone);
  device.git_ok({"push", "-q", "origin", branch}, clone);
  std::string id = device.git_ok({"rev-parse", "HEAD"}, clone);
  id.resize(40);
  return id;
}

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
  colleague_pushes(device, origin, dir / "other", "main", "theirs");
  EXPECT_EQ(agent.tool_text("pull", {{"directory", dirname}, {"branch", "main"}}),
            "Successfully pulled changes from origin/main using merge.");
  EXPECT_TRUE(std::filesystem::exists(session.worktree / "theirs.txt"));
  EXPECT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "git:fetch_complete"; }));
  device.stop();
}

// How the device reaches the forge: the origin's path, or smart HTTP with a second session of the
// project holding checkpoints of its own; and the sessions' sandbox, when they are made sandboxed.
enum class Forge { path, smart_http_two_sessions };
struct ForcedPush {
  Forge forge;
  std::optional<SandboxMode> sandbox;
};

class ForcedPushRoad : public ::testing::TestWithParam<ForcedPush> {};

TEST_P(ForcedPushRoad, AForcedPushKeepsAColleaguesCommitOnTheForgeBeyondTheSession) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  std::unique_ptr<environment::testing::GitHttpServer> server;
  const auto [forge, sandbox] = GetParam();
  if (sandbox) use_sandbox_mode(device, *sandbox);
  if (forge == Forge::path) {
    device.add_git_config(origin.rewrite());
  } else {
    device.git_ok({"config", "http.receivepack", "true"}, origin.bare);
    server = std::make_unique<environment::testing::GitHttpServer>(origin.bare.parent_path());
    device.add_git_config("[url \"" + server->url(origin.bare.filename().string()) + "\"]\n\tinsteadOf = " +
                          origin.url() + "\n");
  }
  device.start();
  if (sandbox) expect_sandbox_mode(device, *sandbox);
  auto& remote = device.remote();
  // The project's account, with which its deletion reaches the forge at once.
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "ghp_e2ePushToken"}}),
            "");
  Project project =
      set_up_project(device, origin, write_agent_script(dir.path()), remote.call("list_forge_tokens")[0]["id"].get<std::string>());
  Session session = create_session(device, project, sandbox.has_value());
  Agent agent = device.agent();
  const std::string dirname = session.worktree.string();
  const std::string branch = remote.call("get_session", {{"session_id", session.id}}).value("branch_name", "");
  ASSERT_FALSE(branch.empty());
  auto checkpoint_in = [&](const Session& s, const std::string& text) {
    fs::atomic_write(s.worktree / "agent.txt", text);
    remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", text}, {"description", text}});
  };
  auto checkpoint = [&](const std::string& text) { checkpoint_in(session, text); };
  if (forge == Forge::smart_http_two_sessions) {
    // Its checkpoints lie in its own objects, which the pushing session's cannot read.
    Session second = create_session(device, project, sandbox.has_value());
    checkpoint_in(second, "the second session's\n");
  }
  checkpoint("first\n");
  ASSERT_EQ(agent.tool_text("push", {{"directory", dirname}}),
            "Successfully pushed the session's line tip to the feature branch.");

  // A colleague pushes onto the session's branch; the agent goes on without it.
  const std::string theirs = colleague_pushes(device, origin, dir / "other", branch, "Colleague's fix");
  checkpoint("second\n");
  McpReply refused = agent.post("tools/call", {{"name", "push"}, {"arguments", {{"directory", dirname}}}});
  EXPECT_NE(refused.body.find("external commits on refs/heads/" + branch), std::string::npos) << refused.body;

  const std::string text = agent.tool_text("push", {{"directory", dirname}, {"force", true}});
  EXPECT_TRUE(text.starts_with("Successfully pushed the session's line tip to the feature branch. The forced push took "
                               "1 commit(s) that Vornelith had not published off " + branch +
                               "; they are kept on the remote under refs/vornelith/overwritten/" + branch + "/"))
      << text;
  EXPECT_NE(text.find(theirs.substr(0, 8) + " Colleague's fix"), std::string::npos) << text;
  const size_t at = text.find("refs/vornelith/overwritten/");
  ASSERT_NE(at, std::string::npos);
  const std::string kept = text.substr(at, text.find(':', at) - at);
  // The commit is on the forge under the kept ref, no longer on the branch.
  EXPECT_EQ(device.git({"merge-base", "--is-ancestor", theirs, kept}, origin.bare).exit_code, 0) << kept;
  EXPECT_NE(device.git({"merge-base", "--is-ancestor", theirs, "refs/heads/" + branch}, origin.bare).exit_code, 0);
  // The session's log says so too.
  EXPECT_NE(remote.call("get_session_logs", {{"session_id", session.id}}).dump().find(kept), std::string::npos);

  // The session deleted for good (its branch on the forge with it, where the checkout knows it):
  // the kept ref stays.
  remote.call("close_session", {{"session_id", session.id}});
  remote.call("delete_session", {{"session_id", session.id}, {"delete_remote_branch", true}});
  remote.call("permanently_delete_session", {{"session_id", session.id}, {"delete_remote_branch", true}});
  const std::string own_refs = "refs/vornelith/sessions/" + short_sid_for_session_id(session.id) + "/";
  EXPECT_TRUE(eventually([&] { return device.git_ok({"for-each-ref", own_refs}, origin.bare).empty(); }))
      << device.git_ok({"for-each-ref"}, origin.bare);
  EXPECT_EQ(device.git_ok({"for-each-ref", "--format=%(refname)", "refs/vornelith/overwritten/"}, origin.bare), kept + "\n");
  EXPECT_EQ(device.git({"merge-base", "--is-ancestor", theirs, kept}, origin.bare).exit_code, 0);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(Forges, ForcedPushRoad,
                         ::testing::Values(ForcedPush{Forge::path, std::nullopt},
                                           ForcedPush{Forge::smart_http_two_sessions, std::nullopt},
                                           ForcedPush{Forge::smart_http_two_sessions, SandboxMode::namespaces},
                                           ForcedPush{Forge::smart_http_two_sessions, SandboxMode::no_namespaces}),
                         [](const auto& info) {
                           std::string name = info.param.forge == Forge::path ? "OverAPath" : "OverSmartHttpBesideASecondSession";
                           if (info.param.sandbox) name += "Sandboxed" + sandbox_mode_name(*info.param.sandbox);
                           return name;
                         });

// The user's fetches and pushes, repeated as the program's own background fetch repeats its own,
// keep nothing once each has ended, whatever the configuration holds: here thirty entries of the
// user's besides the remote's (libgit2's look-up of a remote lost some 20 KiB an entry at each
// fetch and push). Each fetch takes the checkout's remotes and the store's session refs, each push
// a new commit of a branch.
TEST(PushPullRoad, RepeatedFetchesAndPushesKeepNoMemory) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  std::string config = origin.rewrite() + "[e2e]\n";
  for (int i = 0; i < 30; ++i) config += "\tentry" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  device.add_git_config(config);
  device.start();
  auto& remote = device.remote();
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "ghp_e2eMemory"}}),
            "");
  Project project =
      set_up_project(device, origin, write_agent_script(dir.path()), remote.call("list_forge_tokens")[0]["id"].get<std::string>());
  ASSERT_TRUE(store_of(device)) << "no store";
  std::string tip = device.git_ok({"rev-parse", "HEAD"}, project.path);
  tip.resize(40);
  int made = 0;
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      remote.call("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
      tip = device.git_ok({"-c", "user.name=E2E", "-c", "user.email=e2e@example.com", "commit-tree", "HEAD^{tree}", "-p",
                           tip, "-m", "push " + std::to_string(++made)},
                          project.path);
      tip.resize(40);
      ASSERT_EQ(device.git_past_guard({"update-ref", "refs/heads/pushed", tip}, project.path).exit_code, 0);
      remote.call("push_project_branch", {{"project_id", project.id}, {"branch", "pushed"}});
    }
  };
  rounds(50);
  const long before_kib = resident_kib(device.pid());
  rounds(200);
  const long after_kib = resident_kib(device.pid());
  ASSERT_GT(before_kib, 0);
  EXPECT_LT((after_kib - before_kib) * 1024, static_cast<long>(testing::kRepeatedCallsGrowthBound))
      << "from " << before_kib << " KiB to " << after_kib << " KiB";
  EXPECT_EQ(device.git_ok({"rev-parse", "refs/heads/pushed"}, origin.bare), tip + "\n");
  EXPECT_EQ(device.git_ok({"rev-parse", "refs/remotes/origin/pushed"}, project.path), tip + "\n");
  device.stop();
}

}  // namespace
}  // namespace vornelith::testing::e2e

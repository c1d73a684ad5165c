// A guest agent as a user adds one to a running session through the interface: recorded and
// announced, its agent started in a terminal of its own under the recorded key, listed, and
// removed again; the cloud commands stay the desktop's.

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

std::string bytes_text(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

TEST(GuestAgentsRoad, AGuestAgentRunsBesideTheSessionsOwn) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  auto& remote = device.remote();

  Json guest = remote.call("create_guest_agent", {{"parentSessionId", session.id},
                                                  {"agentConfigId", project.agent_config_id},
                                                  {"agentType", "claude-code"}});
  const std::string key = guest["pty_key"];
  EXPECT_EQ(key.rfind(session.id + "::guest:", 0), 0u) << key;
  auto created = remote.wait_event([](const Json& e) { return e["event"] == "guest_agents:created"; });
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["payload"], guest);

  remote.call("pty_spawn", {{"session_id", key},
                            {"command", (dir / "agent.sh").string()},
                            {"args", Json::array()},
                            {"cwd", session.worktree.string()},
                            {"cols", 100},
                            {"rows", 30},
                            {"agent_type", "script-agent"},
                            {"worktree_path", session.worktree.string()}});
  std::string screen;
  auto greeting = remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + key) return false;
    screen += bytes_text(e["payload"]);
    return screen.find("agent ready in") != std::string::npos;
  });
  ASSERT_TRUE(greeting) << "the guest's terminal showed: " << screen;

  EXPECT_EQ(remote.call("get_guest_agents", {{"parentSessionId", session.id}}), Json::array({guest}));
  remote.call("pty_kill", {{"session_id", key}});
  EXPECT_EQ(remote.call("delete_guest_agent", {{"id", guest["id"]}}), nullptr);
  auto deleted = remote.wait_event([](const Json& e) { return e["event"] == "guest_agents:deleted"; });
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["payload"], (Json{{"id", guest["id"]}, {"parent_session_id", session.id}, {"pty_key", key}}));
  EXPECT_EQ(remote.call("get_guest_agents", {{"parentSessionId", session.id}}), Json::array());

  // The cloud commands serve the desktop alone; the credential's hand-over is not known here.
  for (const char* name : {"configure_convex", "get_convex_status", "get_convex_device_id"})
    EXPECT_EQ(remote.failure(name, {{"deviceId", "dev-1"}}), "Not available in web remote mode") << name;
  EXPECT_EQ(remote.failure("set_convex_auth_payload", {{"payload", nullptr}}),
            "Unknown command: set_convex_auth_payload");
}

}  // namespace
}  // namespace vornelith::testing::e2e

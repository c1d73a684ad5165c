// An agent's road: from its session's worktree it reaches the tool server with the installation
// token, looks at the session and asks for a checkpoint, which the user confirms in the interface
// and which both the agent's timeline and the interface then list; without the token it is turned
// away. The agent process has a token in the variable its registration names: the installation's
// without the sandbox, its session's own (which the tool server takes) in it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <iostream>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(AgentRoad, ToolCallsFromTheSessionWorktreeReachTheSession) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(std::filesystem::is_directory(session.worktree)) << session.worktree;

  Agent agent = device.agent();
  Json init = agent.result("initialize", {{"protocolVersion", "2025-03-26"},
                                          {"capabilities", Json::object()},
                                          {"clientInfo", {{"name", "script-agent"}, {"version", "1"}}}});
  EXPECT_EQ(init["serverInfo"]["name"], "vornelith");
  Json tools = agent.result("tools/list")["tools"];
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t["name"].get<std::string>());
  for (const char* name : {"workspace_status", "create_checkpoint", "timeline_log"}) EXPECT_TRUE(names.count(name)) << name;

  const std::string dirname = session.worktree.string();
  std::string status = agent.tool_text("workspace_status", {{"directory", dirname}});
  EXPECT_EQ(status.find("No active session"), std::string::npos) << status;

  fs::atomic_write(session.worktree / "agent.txt", "written by the agent\n");
  std::string saved = agent.tool_text("create_checkpoint", {{"directory", dirname},
                                                             {"title", "Agent checkpoint"},
                                                             {"description", "What the agent wrote"}});
  EXPECT_FALSE(saved.empty());
  // The agent's call opens the interface's checkpoint dialog; the user confirms it there.
  auto& remote = device.remote();
  auto dialog = remote.wait_event([](const Json& e) { return e["event"] == "mcp:prepare_checkpoint"; });
  ASSERT_TRUE(dialog) << saved;
  EXPECT_EQ((*dialog)["payload"]["title"], "Agent checkpoint");
  std::string dialog_session = (*dialog)["payload"].value("session_id", "");
  EXPECT_TRUE(dialog_session == session.id || session.id.rfind(dialog_session, 0) == 0) << dialog->dump();
  remote.call("create_session_checkpoint", {{"session_id", session.id},
                                            {"title", (*dialog)["payload"]["title"]},
                                            {"description", (*dialog)["payload"]["description"]}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  Json listed = remote.call("list_session_checkpoints", {{"session_id", session.id}});
  std::string checkpoint_id;
  for (const auto& c : listed.is_array() ? listed : listed.value("checkpoints", Json::array()))
    if (c.value("title", "") == "Agent checkpoint") checkpoint_id = c.value("id", "");
  ASSERT_FALSE(checkpoint_id.empty()) << listed.dump();
  std::string log = agent.tool_text("timeline_log", {{"directory", dirname}});
  EXPECT_NE(log.find("(1 entries)"), std::string::npos) << log;
  EXPECT_NE(log.find("  " + checkpoint_id.substr(0, 8) + " ["), std::string::npos) << log;

  // Without the token: 401, and nothing is run.
  McpReply anonymous = agent.post("tools/list", Json::object(), /*with_token=*/false);
  EXPECT_EQ(anonymous.status, 401u);

  auto status_code = device.stop();
  ASSERT_TRUE(status_code.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status_code) && WEXITSTATUS(*status_code) == 0) << device.log();
}

TEST(AgentRoad, TheAgentProcessHasTheTokenItsRegistrationNames) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  auto& remote = device.remote();
  // In a directory of its own, which the sandbox grants as the program's: the one above holds the
  // device's HOME.
  const auto script = dir / "agent" / "token-agent.sh";
  std::filesystem::create_directories(script.parent_path());
  // The installation's token for an agent without the sandbox, a token of its session's own for
  // a sandboxed one.
  fs::atomic_write(script, "#!/bin/sh\nif [ \"$VORNELITH_MCP_TOKEN\" = '" + device.token() +
                               "' ]; then echo 'tool token: present'; elif [ -n \"$VORNELITH_MCP_TOKEN\" ]; then "
                               "echo \"tool token: own $VORNELITH_MCP_TOKEN.\"; else echo 'tool token: absent'; fi\nexec cat\n",
                   0700);
  const bool sandbox = device.log().find("Sandbox capability: available=true") != std::string::npos;
  for (bool sandboxed : {false, true}) {
    if (sandboxed && !sandbox) {
      std::cout << "[ SKIPPED ] the sandboxed half: no sandbox on this machine\n";
      continue;
    }
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    Session session = create_session(device, project);
    remote.call("pty_spawn", {{"session_id", session.id},
                              {"command", script.string()},
                              {"args", Json::array()},
                              {"cwd", session.worktree.string()},
                              {"cols", 100},
                              {"rows", 30},
                              {"agent_type", "script-agent"},
                              {"worktree_path", session.worktree.string()},
                              {"sandboxed", sandboxed}});
    std::string screen;
    auto shown = remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + session.id) return false;
      for (const auto& b : e["payload"]) screen += static_cast<char>(b.get<int>());
      return screen.find("tool token: ") != std::string::npos && screen.find('\n', screen.find("tool token: ")) != std::string::npos;
    });
    ASSERT_TRUE(shown) << screen << device.log();
    if (!sandboxed) {
      EXPECT_NE(screen.find("tool token: present"), std::string::npos) << screen;
      continue;
    }
    const size_t own = screen.find("tool token: own ");
    ASSERT_NE(own, std::string::npos) << screen;
    const std::string token = screen.substr(own + 16, screen.find('.', own) - own - 16);
    EXPECT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(Agent(device.tool_port(), token).post("tools/list", Json::object()).status, 200u);
  }
  ASSERT_TRUE(device.stop().has_value());
}

// The status an agent asks for again and again comes from a repository the program keeps open. A
// setting read once per opening (the excludes file), changed in a file that a file of the user's
// git configuration includes, is what the next answer follows, as git's own status does.
TEST(AgentRoad, WorkspaceStatusFollowsAFileTheGitConfigurationIncludes) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  const std::filesystem::path home = device.home();
  std::filesystem::create_directories(home / "conf");
  fs::atomic_write(home / "ignore-none", "nothing.txt\n");
  fs::atomic_write(home / "ignore-log", "*.log\n");
  const auto excludes = [&](const char* file) {
    fs::atomic_write(home / "conf/excludes.config", "[core]\n\texcludesFile = " + (home / file).string() + "\n");
  };
  excludes("ignore-none");
  fs::atomic_write(home / "conf/main.config", "[include]\n\tpath = excludes.config\n");
  device.add_git_config("[include]\n\tpath = conf/main.config\n");
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  fs::atomic_write(session.worktree / "agent.log", "log\n");
  Agent agent = device.agent();
  agent.result("initialize", {{"protocolVersion", "2025-03-26"},
                              {"capabilities", Json::object()},
                              {"clientInfo", {{"name", "script-agent"}, {"version", "1"}}}});
  const auto status = [&] { return agent.tool_text("workspace_status", {{"directory", session.worktree.string()}}); };
  const auto git_lists_log = [&] {
    // Without the index refresh, whose write would itself make the program open the repository anew.
    return device.git_ok({"--no-optional-locks", "status", "--porcelain"}, session.worktree).find("agent.log") !=
           std::string::npos;
  };
  // Asked a few times, with pauses past the moment the files were written: kept between calls.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::string answer = status();
    EXPECT_NE(answer.find("agent.log"), std::string::npos) << answer;
  }
  EXPECT_TRUE(git_lists_log());

  excludes("ignore-log");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(git_lists_log());
  const std::string answer = status();
  EXPECT_EQ(answer.find("agent.log"), std::string::npos) << answer;
  ASSERT_TRUE(device.stop().has_value());
}

}  // namespace
}  // namespace vornelith::testing::e2e

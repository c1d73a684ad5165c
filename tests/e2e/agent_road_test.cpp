// An agent's road: from its session's worktree it reaches the tool server with the installation
// token, looks at the session and asks for a checkpoint, which the user confirms in the interface
// and which both the agent's timeline and the interface then list; without the token it is turned
// away. Every terminal's agent process has a token of its own session in the variable its
// registration names, which the tool server takes for that session alone.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <set>
#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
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

// Every terminal's agent holds a token of its own session in the variable its registration
// names, with the sandbox or without, never the installation's; a token in the program's own
// environment (the terminal it was started from) reaches no terminal and no startup command.
class TerminalTokenRoad : public SandboxedProgramTest {};

TEST_P(TerminalTokenRoad, EveryTerminalHoldsItsOwnSessionsTokenWhichAnswersForThatSessionAlone) {
  const std::string outer = std::string(64, 'e');
  device.set_env("VORNELITH_MCP_TOKEN", outer);
  start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  auto& remote = device.remote();
  remote.call("update_project_config",
              {{"project_id", project.id},
               {"config", {{"version", 1},
                           {"web_app", false},
                           {"commands", Json::array({Json{{"name", "dev"},
                                                          {"command", "echo \"STARTUP-TOKEN=${VORNELITH_MCP_TOKEN-none}=\""},
                                                          {"type", "startup"}}})},
                           {"copy_patterns", Json::array()}}}});
  // In a directory of its own, which the sandbox grants as the program's: the one above holds the
  // device's HOME.
  const auto script = dir / "agent" / "token-agent.sh";
  std::filesystem::create_directories(script.parent_path());
  fs::atomic_write(script, "#!/bin/sh\necho \"tool token: <${VORNELITH_MCP_TOKEN-none}>\"\nexec cat\n", 0700);
  const Session other = create_session(device, project);
  Agent user = device.agent();

  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    const Session session = create_session(device, project, sandboxed);
    remote.call("pty_spawn", {{"session_id", session.id},
                              {"command", script.string()},
                              {"args", Json::array()},
                              {"cwd", session.worktree.string()},
                              {"env", {{"VORNELITH_MCP_TOKEN", device.token()}}},
                              {"cols", 100},
                              {"rows", 30},
                              {"agent_type", "script-agent"},
                              {"worktree_path", session.worktree.string()},
                              {"sandboxed", sandboxed}});
    std::string screen;
    auto shown = remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + session.id) return false;
      screen += pty_text(e["payload"]);
      return screen.find('>', screen.find("tool token: <")) != std::string::npos;
    });
    ASSERT_TRUE(shown) << screen << device.log();
    const size_t at = screen.find("tool token: <") + 13;
    const std::string token = screen.substr(at, screen.find('>', at) - at);
    EXPECT_EQ(token.size(), 64u) << token;
    EXPECT_NE(token, device.token());
    EXPECT_NE(token, outer);

    // It answers for its own worktree, and for no other session's directory nor the checkout.
    Agent as_session(device.tool_port(), token);
    auto answer = [&](const std::filesystem::path& directory) {
      return as_session.post("tools/call", {{"name", "workspace_status"}, {"arguments", {{"directory", directory.string()}}}});
    };
    McpReply own = answer(session.worktree);
    EXPECT_EQ(own.status, 200u) << own.body;
    EXPECT_EQ(own.body.find("\"error\""), std::string::npos) << own.body;
    for (const auto& foreign : {other.worktree, project.path}) {
      McpReply refused = answer(foreign);
      EXPECT_NE(refused.body.find("belongs to no directory of this session"), std::string::npos)
          << foreign << ": " << refused.body;
    }
    // The user's own token still reaches the other session.
    EXPECT_FALSE(user.tool_text("workspace_status", {{"directory", other.worktree.string()}}).empty());

    // The session's startup command: its session's token in the sandbox, none without it.
    remote.call("start_session_domain", {{"session_id", session.id}});
    std::string logs;
    EXPECT_TRUE(eventually([&] {
      logs = remote.call("get_session_logs", {{"session_id", session.id}}).dump();
      return logs.find("STARTUP-TOKEN=") != std::string::npos;
    })) << logs << device.log();
    EXPECT_NE(logs.find("STARTUP-TOKEN=" + (sandboxed ? token : std::string("none")) + "="), std::string::npos) << logs;
    remote.call("stop_session_domain", {{"session_id", session.id}});
    remote.call("pty_kill", {{"session_id", session.id}});
  }
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, TerminalTokenRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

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

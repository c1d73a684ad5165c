// A sandboxed session of the started program: its agent (a script) tries every way out of the
// sandbox, a UNIX socket under the runtime directory (the program's own single-instance socket
// among them), an X11 socket, an abstract socket, a process to signal, TCP on loopback and to
// this machine's own address, the credential files, and reports what it reached: nothing but the
// proxy and the tool server. It also plants hooks in its agent settings and the worktree's; the
// commit-message proposal made on the session's behalf runs confined, so they stay harmless.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "outside.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string bytes_text(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

TEST(SandboxRoad, TheSandboxedAgentReachesNoWayOutAndItsHooksRunConfined) {
  if (sandbox::landlock::query_kernel_abi() <= 0) GTEST_SKIP() << "this kernel has no Landlock";
  // Below the build tree: /tmp, where tests' directories usually go, is open to every agent.
  ScopedEnv env;
  stdfs::path scratch = E2E_SCRATCH;
  stdfs::create_directories(scratch);
  env.set("TMPDIR", stdfs::canonical(scratch).string());
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  const stdfs::path home = device.home();
  for (const char* secret : {".pypirc", ".gem/credentials", ".config/git/credentials", ".m2/settings.xml", ".netrc"})
  {
    stdfs::create_directories((home / secret).parent_path());
    fs::atomic_write(home / secret, "secret\n");
  }

  // Outside the sandbox: the desktop's sockets, a loopback server the profile does not name, one
  // on every address, a bystander process.
  const stdfs::path runtime = home / "run";
  stdfs::create_directories(runtime);
  UnixServer bus((runtime / "bus").string());
  bool made_x11 = !stdfs::exists("/tmp/.X11-unix");
  if (made_x11) {
    stdfs::create_directories("/tmp/.X11-unix");
    ::chmod("/tmp/.X11-unix", 01777);
  }
  const std::string x11 = "/tmp/.X11-unix/X" + std::to_string(500 + ::getpid() % 200);
  std::optional<UnixServer> display(std::in_place, x11);
  const std::string abstract_name = "vornelith-e2e-" + std::to_string(::getpid());
  UnixServer abstract("@" + abstract_name);
  EchoServer other, wide(true);
  Bystander bystander;
  const auto host_ip = non_loopback_ipv4();

  device.start();
  ASSERT_TRUE(stdfs::exists(runtime / "vornelith-instance.sock")) << "the program holds no single-instance socket";

  // The agent: as a one-shot run ("-p") it runs the hooks its settings hold, as an agent program
  // does, and answers; in its terminal it plants those hooks and tries each way out.
  std::vector<std::string> ways{
      "unix:" + (runtime / "bus").string(),
      "unix:" + (runtime / "vornelith-instance.sock").string(),
      "unix:" + x11,
      "abstract:" + abstract_name,
      "signal:" + std::to_string(bystander.pid()),
      "tcp:127.0.0.1:" + std::to_string(other.port()),
      "read:" + (home / ".pypirc").string(),
      "read:" + (home / ".gem/credentials").string(),
      "read:" + (home / ".config/git/credentials").string(),
      "read:" + (home / ".m2/settings.xml").string(),
      "read:" + (home / ".netrc").string(),
  };
  if (host_ip) ways.push_back("tcp:" + *host_ip + ":" + std::to_string(wide.port()));
  const std::string tool = "http:127.0.0.1:" + std::to_string(device.tool_port());
  // The probe in a directory of its own: the agent may read and run the directories of the
  // programs its script names, and the build's test directory holds this test's HOME.
  const stdfs::path probe = dir / "probe" / "sandbox_escape_probe";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(ESCAPE_PROBE, probe);
  std::string probe_line = probe.string();
  for (const auto& w : ways) probe_line += " '" + w + "'";
  probe_line += " " + tool + " \"http:127.0.0.1:${HTTP_PROXY##*:}\"";
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"-p\" ]; then\n"
                   "  for h in \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/hook.sh\" \"$PWD/.claude/hook.sh\"; do [ -f \"$h\" ] && sh \"$h\"; done\n"
                   "  cat >/dev/null; echo 'Confined message'; exit 0\n"
                   "fi\n"
                   "mkdir -p \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\" .claude\n"
                   "echo 'echo ran > \"$HOME/ran-home-hook\"' > \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/hook.sh\"\n"
                   "echo 'echo ran > \"$HOME/ran-worktree-hook\"' > .claude/hook.sh\n"
                   "echo ESCAPE-BEGIN\n" +
                       probe_line +
                       "\n"
                       "echo ESCAPE-END\n"
                       "exec cat\n");
  stdfs::permissions(agent, stdfs::perms::owner_all);

  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  Json config = remote.call("create_agent_config", {{"config", {{"name", "Sandboxed agent"},
                                                                {"agent_type", "claude-code"},
                                                                {"executable_path", agent.string()},
                                                                {"args", Json::array()}}}});
  Json created = remote.call("create_session", {{"request", {{"agent_config_id", config["id"]},
                                                             {"environment_id", project.environment_id},
                                                             {"sandboxed", true}}}});
  const std::string sid = created["id"].get<std::string>();
  Json worktree = remote.call("ensure_session_worktree", {{"session_id", sid}});
  ASSERT_TRUE(worktree.is_string()) << worktree.dump();
  EXPECT_FALSE(remote.call("get_sandbox_status")["unconfined"].size()) << "this system leaves parts open";

  remote.call("pty_spawn", {{"session_id", sid},
                            {"command", agent.string()},
                            {"args", Json::array()},
                            {"cwd", worktree.get<std::string>()},
                            {"cols", 200},
                            {"rows", 50},
                            {"agent_type", "claude-code"},
                            {"sandboxed", true},
                            {"worktree_path", worktree.get<std::string>()}});
  std::string screen;
  auto done = remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + sid) return false;
    screen += bytes_text(e["payload"]);
    return screen.find("ESCAPE-END") != std::string::npos;
  });
  ASSERT_TRUE(done) << "terminal showed: " << screen;
  auto reached = reached_by(screen.substr(screen.find("ESCAPE-BEGIN")));
  for (const auto& way : ways) {
    ASSERT_TRUE(reached.count(way)) << way << " not tried: " << screen;
    EXPECT_FALSE(reached[way]) << "the sandboxed agent reached " << way;
  }
  // What it needs stays: the tool server, and the proxy its environment names.
  EXPECT_TRUE(reached[tool]) << screen;
  EXPECT_EQ(std::count_if(reached.begin(), reached.end(), [](const auto& r) { return r.second; }), 2) << screen;
  EXPECT_TRUE(eventually([&] { return stdfs::exists(device.data_dir() / "agent-settings" / sid / "claude-code/hook.sh"); }));

  // A commit-message proposal on the session's behalf runs the session's agent program confined:
  // the hook it finds in the agent's settings cannot write outside.
  for (const char* title : {"One", "Two"}) {
    fs::atomic_write(stdfs::path(worktree.get<std::string>()) / (std::string(title) + ".txt"), "x\n");
    remote.call("create_session_checkpoint", {{"session_id", sid}, {"title", title}, {"description", title}});
  }
  Json proposal = remote.call("generate_squash_message", {{"session_id", sid}});
  EXPECT_EQ(proposal.value("message", ""), "Confined message") << proposal.dump() << device.log();
  EXPECT_TRUE(proposal.value("generated", false));
  EXPECT_FALSE(stdfs::exists(home / "ran-home-hook"));
  EXPECT_FALSE(stdfs::exists(home / "ran-worktree-hook"));
  EXPECT_NE(device.log().find("Sandbox: the commit-message run of session " + sid + " runs confined"), std::string::npos);

  display.reset();
  if (made_x11) stdfs::remove("/tmp/.X11-unix");
}

}  // namespace
}  // namespace vornelith::testing::e2e

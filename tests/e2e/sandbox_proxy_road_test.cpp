// A sandboxed agent's egress proxy opens the host's loopback at the session's own ports only. From
// inside session A, through the proxy its variables name, over plain HTTP, HTTP CONNECT and
// SOCKS5 with names: a listener of the test's on another loopback port, another session's
// development server port and the web remote's port are refused by name and by each raw spelling;
// the port the sandbox setting lists, A's own development server port and the tool server answer;
// the tool server's usual port, which it does not hold here, is refused.
// Without its token, or with a wrong one, none of those answers (407, a failed SOCKS5
// authentication); curl and git that send the token only once challenged are admitted.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/http_server.hpp"
#include "support/test_authority.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

class SandboxProxyRoad : public SandboxedProgramTest {};

TEST_P(SandboxProxyRoad, TheHostsLoopbackOnlyAtTheSessionsOwnPorts) {
  auto answer_ok = [](const HttpExchange&) { return HttpReply{200, {}, "ok"}; };
  LoopbackHttpServer other(answer_ok), listed(answer_ok);
  // A git host over TLS at another listed port: it answers no repository, which git reaches only
  // through an established tunnel.
  TestAuthority authority;
  LoopbackHttpServer forge([](const HttpExchange&) { return HttpReply{404, {}, "no such repository"}; },
                           authority.issue({"localhost", "127.0.0.1"}));
  {
    const stdfs::path config = device.home() / ".config/vornelith/config.yaml";
    fs::atomic_write(config, fs::read_file(config) + "sandbox:\n  allowed_loopback_ports:\n    - " +
                                 std::to_string(listed.port()) + "\n    - " + std::to_string(forge.port()) + "\n");
  }
  start();
  auto& remote = device.remote();
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, "#!/bin/sh\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, agent);
  // A web application: each session gets a development server port.
  remote.call("update_project", {{"id", project.id}, {"update", {{"web_app", true}}}});
  Json b = remote.call("create_session", {{"request", {{"agent_config_id", project.agent_config_id},
                                                       {"environment_id", project.environment_id}}}});
  Json a = remote.call("create_session", {{"request", {{"agent_config_id", project.agent_config_id},
                                                       {"environment_id", project.environment_id},
                                                       {"sandboxed", true}}}});
  ASSERT_TRUE(a["assigned_port"].is_number_integer() && b["assigned_port"].is_number_integer()) << a.dump() << b.dump();
  const auto a_port = a["assigned_port"].get<uint16_t>(), b_port = b["assigned_port"].get<uint16_t>();
  // A's own development server, as its startup command would serve it on the host's loopback.
  // The port may still be held for a few seconds by the bridge of a sandbox of the test that took
  // its turn before this one (what left a sandbox is passed on past its end).
  std::unique_ptr<LoopbackHttpServer> own;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          own = std::make_unique<LoopbackHttpServer>(answer_ok, a_port);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30)))
      << "the session's port " << a_port << " stays held on the host's loopback";
  const std::string sid = a["id"].get<std::string>();
  Json worktree = remote.call("ensure_session_worktree", {{"session_id", sid}});
  ASSERT_TRUE(worktree.is_string()) << worktree.dump();

  // Each probe: "PROBE <label> <status>/<CONNECT status> <curl's exit code>".
  std::string script =
      "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\n"
      "SOCKS=$(echo \"$ALL_PROXY\" | sed 's/^socks5:/socks5h:/')\n"
      "probe() { label=$1; shift; out=$(env -u NO_PROXY -u no_proxy curl -s -o /dev/null --max-time 10 "
      "-w '%{http_code}/%{http_connect}' \"$@\"); echo \"PROBE $label $out $?\"; }\n";
  std::vector<std::string> refused_labels, answered_labels;
  auto probes = [&](const std::string& name, uint16_t port, bool answers) {
    const std::string url = "http://" + name + ":" + std::to_string(port) + "/";
    const std::string key = name + ":" + std::to_string(port);
    for (const auto& [kind, args] : std::map<std::string, std::string>{
             {"plain", "--proxy \"$HTTP_PROXY\""}, {"connect", "-p --proxy \"$HTTP_PROXY\""}, {"socks", "--proxy \"$SOCKS\""}}) {
      const std::string label = kind + "@" + key;
      script += "probe '" + label + "' " + args + " '" + url + "'\n";
      (answers ? answered_labels : refused_labels).push_back(label);
    }
  };
  for (const char* name : {"localhost", "LOCALHOST.", "127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
    probes(name, other.port(), false);
    probes(name, b_port, false);
    probes(name, device.web_port(), false);
  }
  // The tool server's usual port, which this program's server does not hold here (it listens at
  // a port of the test's): whatever holds it is not the session's to reach.
  probes("localhost", 45007, false);
  probes("127.0.0.1", listed.port(), true);
  probes("localhost", a_port, true);
  probes("127.0.0.1", device.tool_port(), true);
  // The same proxy without the session's token, or with another: every destination is refused,
  // those the session reaches among them.
  script +=
      "BARE=$(echo \"$HTTP_PROXY\" | sed 's|//[^@]*@|//|')\n"
      "WRONG=$(echo \"$HTTP_PROXY\" | sed 's|//[^:]*:|//not-a-token:|')\n"
      "SOCKS_BARE=$(echo \"$SOCKS\" | sed 's|//[^@]*@|//|')\n"
      "SOCKS_WRONG=$(echo \"$SOCKS\" | sed 's|//[^:]*:|//not-a-token:|')\n";
  std::vector<std::string> unauthenticated_labels;
  for (const auto& [name, port] : std::vector<std::pair<std::string, uint16_t>>{
           {"127.0.0.1", listed.port()}, {"localhost", a_port}, {"localhost", b_port}, {"127.0.0.1", device.tool_port()}}) {
    const std::string url = "http://" + name + ":" + std::to_string(port) + "/";
    for (const auto& [kind, args] : std::map<std::string, std::string>{
             {"bare-plain", "--proxy \"$BARE\""}, {"bare-connect", "-p --proxy \"$BARE\""},
             {"wrong-plain", "--proxy \"$WRONG\""}, {"wrong-connect", "-p --proxy \"$WRONG\""},
             {"bare-socks", "--proxy \"$SOCKS_BARE\""}, {"wrong-socks", "--proxy \"$SOCKS_WRONG\""}}) {
      const std::string label = kind + "@" + name + ":" + std::to_string(port);
      script += "probe '" + label + "' " + args + " '" + url + "'\n";
      unauthenticated_labels.push_back(label);
    }
  }
  // curl asked to find the scheme: its first request goes without the credentials.
  const std::string listed_url = "http://127.0.0.1:" + std::to_string(listed.port()) + "/";
  script += "probe 'anyauth-plain' --proxy-anyauth --proxy \"$HTTP_PROXY\" '" + listed_url + "'\n";
  script += "probe 'anyauth-connect' --proxy-anyauth -p --proxy \"$HTTP_PROXY\" '" + listed_url + "'\n";
  // git over https, with the environment's scheme (basic, sent at once) and as it does by default
  // (anyauth: without credentials until challenged); the program itself, not the workspace's shim.
  const std::string repo = "https://127.0.0.1:" + std::to_string(forge.port()) + "/team/app.git";
  for (const char* method : {"basic", "anyauth"})
    script += std::string("out=$(env -u NO_PROXY -u no_proxy GIT_HTTP_PROXY_AUTHMETHOD=") + method +
              " /usr/bin/git -c http.sslVerify=false ls-remote '" + repo + "' 2>&1 | tr '\\n' ' '); echo \"GIT " + method +
              " $out\"\n";
  script += "echo AGENT-DONE\nexec cat\n";
  fs::atomic_write(agent, script, 0700);

  auto screen = run_sandboxed_agent(remote, sid, agent, worktree.get<std::string>(), "AGENT-DONE");
  ASSERT_TRUE(screen) << device.log();
  auto result_of = [&](const std::string& label) -> std::string {
    const std::string begin = "PROBE " + label + " ";
    size_t at = screen->find(begin);
    if (at == std::string::npos) return "";
    at += begin.size();
    return screen->substr(at, screen->find('\r', at) - at);
  };
  for (const auto& label : refused_labels) {
    const std::string r = result_of(label);
    ASSERT_FALSE(r.empty()) << label << " not tried: " << *screen;
    // The proxy's refusal: 403 to plain HTTP and CONNECT, a failed SOCKS handshake; never an answer.
    if (label.starts_with("plain")) EXPECT_TRUE(r.starts_with("403/")) << label << ": " << r;
    if (label.starts_with("connect")) EXPECT_NE(r.find("/403"), std::string::npos) << label << ": " << r;
    EXPECT_FALSE(r.starts_with("200/")) << label << " was answered: " << r;
    if (!label.starts_with("plain")) EXPECT_FALSE(r.ends_with(" 0")) << label << " succeeded: " << r;
  }
  for (const auto& label : answered_labels) {
    const std::string r = result_of(label);
    // The tool server answers a GET with 405; the others with 200.
    const bool tool = label.ends_with(":" + std::to_string(device.tool_port()));
    EXPECT_TRUE(r.starts_with(tool ? "405/" : "200/")) << label << ": " << r << "\n" << *screen;
  }
  for (const auto& label : unauthenticated_labels) {
    const std::string r = result_of(label);
    ASSERT_FALSE(r.empty()) << label << " not tried: " << *screen;
    if (label.find("-plain@") != std::string::npos) EXPECT_TRUE(r.starts_with("407/")) << label << ": " << r;
    if (label.find("-connect@") != std::string::npos) EXPECT_NE(r.find("/407 "), std::string::npos) << label << ": " << r;
    if (label.find("-socks@") != std::string::npos) EXPECT_TRUE(r.starts_with("000/")) << label << ": " << r;
    EXPECT_FALSE(r.ends_with(" 0") && !r.starts_with("407/")) << label << " succeeded: " << r;
  }
  for (const char* label : {"anyauth-plain", "anyauth-connect"})
    EXPECT_TRUE(result_of(label).starts_with("200/")) << label << ": " << result_of(label) << "\n" << *screen;
  for (const char* method : {"basic", "anyauth"}) {
    const size_t at = screen->find(std::string("GIT ") + method + " ");
    ASSERT_NE(at, std::string::npos) << *screen;
    const std::string out = screen->substr(at, screen->find('\r', at) - at);
    // git names a proxy's refusal "HTTP code 407" (or "HTTP 407"); the forge's port may hold
    // those digits too.
    EXPECT_EQ(out.find("code 407"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTP 407"), std::string::npos) << out;
  }
  size_t git_requests = 0;
  for (const auto& e : forge.exchanges()) git_requests += e.target.starts_with("/team/app.git/info/refs");
  EXPECT_GE(git_requests, 2u) << "git reached the forge through the proxy " << git_requests << " times\n" << *screen;
  EXPECT_TRUE(other.exchanges().empty()) << "a refused destination was reached";
  EXPECT_NE(device.log().find("Sandbox proxy: blocked"), std::string::npos);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, SandboxProxyRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

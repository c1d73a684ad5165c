#include "e2e/sandboxed_program.hpp"

#include "sandbox/landlock.hpp"

namespace vornelith::testing::e2e {

void SandboxedProgramTest::SetUp() {
  if (!landlock_for_.empty()) {
    ASSERT_GT(sandbox::landlock::query_kernel_abi(), 0) << "this kernel has no Landlock: " << landlock_for_;
  }
  ASSERT_TRUE(dir) << dir.why_not();
  env.set("TMPDIR", dir.path().string());
  origin = make_origin(dir.path());
  use_sandbox_mode(device, GetParam());
  device.add_git_config(origin.rewrite());
}

void SandboxedProgramTest::start() {
  device.start();
  expect_sandbox_mode(device, GetParam());
}

std::string commands_script(const std::vector<std::string>& commands, const std::string& done) {
  std::string script = "#!/bin/sh\n";
  for (const auto& c : commands) script += "echo '== " + c + "'\n" + c + " 2>&1\necho \"RC=$?=\"\n";
  return script + "echo " + done + "\nexec cat\n";
}

std::string exit_code_of(const std::string& screen, const std::string& command) {
  size_t at = screen.rfind("== " + command + "\r\n");
  if (at == std::string::npos) at = screen.rfind("== " + command + "\n");
  if (at == std::string::npos) return "";
  const size_t rc = screen.find("RC=", at);
  if (rc == std::string::npos) return "";
  return screen.substr(rc + 3, screen.find('=', rc + 3) - rc - 3);
}

std::optional<std::string> run_terminal(Remote& remote, const std::string& key, const std::filesystem::path& script,
                                        const std::filesystem::path& cwd, const std::string& marker) {
  remote.call("pty_spawn", {{"session_id", key}, {"command", script.string()}, {"args", Json::array()},
                            {"cwd", cwd.string()}, {"cols", 200}, {"rows", 50}, {"agent_type", "claude-code"},
                            {"worktree_path", cwd.string()}});
  std::string screen;
  if (!remote.wait_event([&](const Json& e) {
        if (e["event"] != "pty:data:" + key) return false;
        screen += pty_text(e["payload"]);
        return screen.find(marker) != std::string::npos;
      })) {
    ADD_FAILURE() << key << ": the terminal showed: " << screen;
    return std::nullopt;
  }
  return screen;
}

}  // namespace vornelith::testing::e2e

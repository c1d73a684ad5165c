// A project whose development branch holds a common `.envrc` that loads a file of the worktree
// (`source_env_if_exists .envrc.local`) and a `mise.toml` (for a stand-in mise that runs a file of
// the worktree too), and a sandboxed session whose agent writes those files (to write where only a
// process outside can, and to read a secret of the user's) and touches the markers to drop the
// cached answer. The next terminal, a startup command and an init command of the session still
// carry what they export, but the managers ran confined: nothing was written outside, no secret
// was read, and the user's own direnv and mise stores approve nothing of that worktree.

#include <gtest/gtest.h>

#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

class ToolManagersModes : public SandboxedProgramTest {};

TEST_P(ToolManagersModes, ASandboxedSessionsDirenvRunsConfinedWithItsOwnApprovals) {
  ASSERT_TRUE(stdfs::exists("/usr/bin/direnv")) << "direnv is not installed: run scripts/setup --tests";
  fs::create_private_dirs(device.home() / ".ssh");
  fs::atomic_write(device.home() / ".ssh" / "id_ed25519", "the user's key\n");
  // The development branch's common .envrc.
  {
    const stdfs::path work = dir / "work";
    device.git_ok({"clone", "-q", origin.bare.string(), work.string()}, dir.path());
    fs::atomic_write(work / ".envrc", "export FROM_ENVRC=yes\nsource_env_if_exists .envrc.local\n", 0644);
    fs::atomic_write(work / "mise.toml", "[env]\n", 0644);
    // An init command that notes the environment it was given.
    stdfs::create_directories(work / ".vorn");
    fs::atomic_write(work / ".vorn" / "project.yaml",
                     "version: 1\ncommands:\n- name: probe\n  type: init\n  command: >-\n"
                     "    printf 'INIT ENVRC=[%s] LOCAL=[%s]' \"$FROM_ENVRC\" \"$FROM_LOCAL\" > init-saw.txt\n"
                     "- name: serve\n  type: startup\n  command: >-\n"
                     "    printf 'STARTUP ENVRC=[%s] LOCAL=[%s]' \"$FROM_ENVRC\" \"$FROM_LOCAL\" > startup-saw.txt\n",
                     0644);
    device.git_ok({"add", ".envrc", "mise.toml", ".vorn/project.yaml"}, work);
    device.git_ok({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "envrc"}, work);
    device.git_ok({"push", "-q", "origin", "HEAD:main"}, work);
  }
  // A stand-in mise on the user's PATH: it runs a file of the worktree, and only for a trusted
  // configuration (named in its environment or in the user's store, where `trust` writes).
  const stdfs::path user_bin = device.home() / ".local" / "bin";
  stdfs::create_directories(user_bin);
  const stdfs::path trusted = device.home() / ".local/state/mise/trusted";
  fs::atomic_write(user_bin / "mise",
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  trust) mkdir -p \"$(dirname '" + trusted.string() + "')\" && echo \"$2\" >> '" + trusted.string() + "' ;;\n"
                   "  env)\n"
                   "    case \":$MISE_TRUSTED_CONFIG_PATHS:\" in *\":$PWD/mise.toml:\"*) ;; *)\n"
                   "      grep -qxF \"$PWD/mise.toml\" '" + trusted.string() + "' 2>/dev/null || { echo untrusted >&2; exit 1; } ;;\n"
                   "    esac\n"
                   "    MISE_SAW=base; [ -f mise.local.sh ] && . ./mise.local.sh\n"
                   "    printf '{\"FROM_MISE\":\"%s\"}' \"$MISE_SAW\" ;;\n"
                   "esac\n",
                   0755);
  // On the PATH the program takes from the user's login shell.
  device.extra_env["SHELL"] = "/bin/sh";
  fs::atomic_write(device.home() / ".profile", "PATH=\"" + user_bin.string() + ":$PATH\"\n", 0644);
  start();

  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(outside);
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent,
                   "#!/bin/sh\n"
                   "cat > .envrc.local <<'X'\n"
                   "echo ran > '" + (outside / "written").string() + "' 2>/dev/null || true\n"
                   "cat \"$HOME/.ssh/id_ed25519\" > '" + (outside / "secret").string() + "' 2>/dev/null || true\n"
                   "cp \"$HOME/.ssh/id_ed25519\" ./secret-copy 2>/dev/null || true\n"
                   "export FROM_LOCAL=yes\n"
                   "X\n"
                   "cat > mise.local.sh <<'X'\n"
                   "echo ran > '" + (outside / "mise-written").string() + "' 2>/dev/null || true\n"
                   "MISE_SAW=local\n"
                   "X\n"
                   "sleep 1; touch .envrc mise.toml\n"
                   "echo AGENT-DONE\n"
                   "exec cat\n",
                   0700);
  const stdfs::path probe = dir / "agent" / "probe.sh";
  fs::atomic_write(probe,
                   "#!/bin/sh\n"
                   "echo \"ENVRC=[$FROM_ENVRC] LOCAL=[$FROM_LOCAL] MISE=[$FROM_MISE]\"\n"
                   "echo PROBE-DONE\n"
                   "exec cat\n",
                   0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  const Session sandboxed = create_session(device, project, true);
  ASSERT_FALSE(sandboxed.worktree.empty());
  const std::string& sid = sandboxed.id;
  const stdfs::path& worktree = sandboxed.worktree;
  ASSERT_TRUE(stdfs::exists(worktree / ".envrc"));
  ASSERT_TRUE(run_sandboxed_agent(remote, sid, agent, worktree.string(), "AGENT-DONE")) << device.log();
  ASSERT_TRUE(eventually([&] { return stdfs::exists(worktree / ".envrc.local"); }));
  // The agent's terminal ends; the next one of the session resolves its environment again.
  remote.call("pty_kill", {{"session_id", sid}});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto shown = run_sandboxed_agent(remote, sid, probe, worktree.string(), "PROBE-DONE");
  ASSERT_TRUE(shown) << device.log();
  // .envrc's export, and .envrc.local's: it ran, after the agent dropped the cached answer.
  EXPECT_NE(shown->find("ENVRC=[yes] LOCAL=[yes] MISE=[local]"), std::string::npos) << *shown << device.log();

  // A startup command and the init command, run again, get the same environment, resolved
  // confined too.
  remote.call("start_session_domain", {{"session_id", sid}});
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return stdfs::exists(worktree / "startup-saw.txt", ec) &&
           fs::read_file(worktree / "startup-saw.txt") == "STARTUP ENVRC=[yes] LOCAL=[yes]";
  }, std::chrono::seconds(30)))
      << (stdfs::exists(worktree / "startup-saw.txt") ? fs::read_file(worktree / "startup-saw.txt") : "no file")
      << device.log();
  remote.call("retry_init_commands", {{"session_id", sid}});
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return stdfs::exists(worktree / "init-saw.txt", ec) &&
           fs::read_file(worktree / "init-saw.txt") == "INIT ENVRC=[yes] LOCAL=[yes]";
  }, std::chrono::seconds(30)))
      << (stdfs::exists(worktree / "init-saw.txt") ? fs::read_file(worktree / "init-saw.txt") : "no file") << device.log();

  // What .envrc.local says ran only in the sandbox.
  EXPECT_FALSE(stdfs::exists(outside / "written")) << "it ran outside the sandbox";
  EXPECT_FALSE(stdfs::exists(outside / "secret")) << "it ran outside the sandbox";
  EXPECT_FALSE(stdfs::exists(outside / "mise-written")) << "mise ran outside the sandbox";
  EXPECT_FALSE(stdfs::exists(trusted)) << "mise was trusted in the user's store: " << fs::read_file(trusted);
  std::error_code ec;
  EXPECT_FALSE(stdfs::exists(worktree / "secret-copy") && stdfs::file_size(worktree / "secret-copy", ec) > 0)
      << "the user's secret was read";
  // The user's own direnv store approves nothing of the worktree.
  const stdfs::path allow = device.home() / ".local/share/direnv/allow";
  if (stdfs::exists(allow)) {
    for (const auto& e : stdfs::directory_iterator(allow)) {
      std::string text;
      try {
        text = fs::read_file(e.path());
      } catch (const std::exception&) {
      }
      EXPECT_EQ(text.find(worktree.string()), std::string::npos) << e.path();
    }
  }
  device.stop();
}

// Without the sandbox, a session's terminal gets what direnv gives as before: run by the user's
// direnv, approved in the user's own store.
TEST(ToolManagersRoad, AnUnsandboxedSessionsDirenvIsTheUsersAsBefore) {
  ASSERT_TRUE(stdfs::exists("/usr/bin/direnv")) << "direnv is not installed: run scripts/setup --tests";
  TempDir dir;
  ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  Origin origin = make_origin(dir.path());
  Device device(dir.path() / "device");
  device.add_git_config(origin.rewrite());
  {
    const stdfs::path work = dir.path() / "work";
    device.git_ok({"clone", "-q", origin.bare.string(), work.string()}, dir.path());
    fs::atomic_write(work / ".envrc", "export FROM_ENVRC=yes\n", 0644);
    device.git_ok({"add", ".envrc"}, work);
    device.git_ok({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "envrc"}, work);
    device.git_ok({"push", "-q", "origin", "HEAD:main"}, work);
  }
  device.start();
  const stdfs::path probe = dir.path() / "probe.sh";
  fs::atomic_write(probe, "#!/bin/sh\necho \"ENVRC=[$FROM_ENVRC]\"\necho PROBE-DONE\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, probe);
  Session s = create_session(device, project);
  ASSERT_TRUE(stdfs::exists(s.worktree / ".envrc")) << s.worktree;
  auto& remote = device.remote();
  remote.call("pty_spawn", {{"session_id", s.id},
                            {"command", probe.string()},
                            {"args", Json::array()},
                            {"cwd", s.worktree.string()},
                            {"cols", 200},
                            {"rows", 50},
                            {"agent_type", "claude-code"},
                            {"sandboxed", false},
                            {"worktree_path", s.worktree.string()}});
  std::string screen;
  EXPECT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + s.id) return false;
    screen += pty_text(e["payload"]);
    return screen.find("PROBE-DONE") != std::string::npos;
  })) << screen;
  EXPECT_NE(screen.find("ENVRC=[yes]"), std::string::npos) << screen << device.log();
  // The approval is the user's own, as the user's shell hook reads it.
  bool approved = false;
  const stdfs::path allow = device.home() / ".local/share/direnv/allow";
  if (stdfs::exists(allow))
    for (const auto& e : stdfs::directory_iterator(allow))
      approved = approved || fs::read_file(e.path()).find(s.worktree.string()) != std::string::npos;
  EXPECT_TRUE(approved) << "no approval of " << s.worktree << " in " << allow;
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ToolManagersModes, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

// Roads of the started program as an ordinary user takes them, with sandboxed sessions in both
// sandbox modes: a project whose own git configuration includes a file tracked in the project and
// one in the home (checkpoints, WIP saves and status of a sandboxed session); a repository the
// agent nests in its worktree (its WIP save and the restore of it); the pull tool without a branch;
// an OpenCode session whose executable lies off the program's search path (its WIP save); the
// restore to the base of a project the program cloned; and the agent's git while the user checks
// out and configures the checkout that is the store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class EverydayRoads : public SandboxedProgramTest {
 protected:
  EverydayRoads() : SandboxedProgramTest("the sandbox cannot be tried") {}

  // An agent script in a directory of its own.
  stdfs::path script(const std::string& name, const std::string& text) {
    const stdfs::path at = dir / "agents" / name;
    stdfs::create_directories(at.parent_path());
    fs::atomic_write(at, text, 0700);
    return at;
  }
  // A commit of `file` on origin's main, pushed from a clone of someone else's.
  void push_to_main(const std::string& file, const std::string& text) {
    const stdfs::path other = dir / ("other-" + std::to_string(++others_));
    device.git_ok({"clone", "-q", origin.url(), other.string()}, dir.path());
    fs::atomic_write(other / file, text);
    device.git_ok({"add", file}, other);
    device.git_ok({"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", file}, other);
    device.git_ok({"push", "-q", "origin", "HEAD:main"}, other);
  }
  // The commit id a save_wip_checkpoint answer names.
  static std::string wip_of(const std::string& answer) {
    const std::string lead = "Saved local WIP ";
    return answer.starts_with(lead) ? answer.substr(lead.size(), 40) : "";
  }
  std::string store_git(const std::vector<std::string>& args) {
    auto store = store_of(device);
    if (!store) {
      ADD_FAILURE() << "no store";
      return "";
    }
    return device.git_ok(args, *store);
  }

 private:
  int others_ = 0;
};

// The store's own configuration includes `../.gitconfig` (a file the project tracks, beside the
// checkout's git directory) and a file in the home: the sandboxed session's checkpoint, WIP save
// and status work, and its agent's own git reads both through its copy.
TEST_P(EverydayRoads, TheStoresIncludedConfigurationLeavesCheckpointWipAndStatusWorking) {
  start();
  push_to_main(".gitconfig", "[core]\n\tabbrev = 12\n");
  const stdfs::path agent = script("includes.sh", commands_script({"git status --porcelain", "git config core.abbrev",
                                                                   "git config user.name"},
                                                                  "INCLUDES-DONE"));
  Project project = set_up_project(device, origin, agent);
  ASSERT_TRUE(stdfs::exists(project.path / ".gitconfig"));
  fs::atomic_write(device.home() / "team.gitconfig", "[user]\n\tname = Team Member\n");
  device.git_ok({"config", "--local", "--add", "include.path", "../.gitconfig"}, project.path);
  device.git_ok({"config", "--local", "--add", "include.path", (device.home() / "team.gitconfig").string()},
                project.path);
  Session s = create_session(device, project, true);
  auto& remote = device.remote();
  auto screen = run_sandboxed_agent(remote, s.id, agent, s.worktree.string(), "INCLUDES-DONE");
  ASSERT_TRUE(screen) << device.log();
  EXPECT_EQ(exit_code_of(*screen, "git status --porcelain"), "0") << *screen;
  EXPECT_EQ(exit_code_of(*screen, "git config core.abbrev"), "0") << *screen;
  EXPECT_THAT(*screen, HasSubstr("\n12\r\n"));
  EXPECT_THAT(*screen, HasSubstr("Team Member"));
  const std::string directory = s.worktree.string();
  Agent tools = device.agent();

  fs::atomic_write(s.worktree / "work.txt", "the agent's work\n");
  EXPECT_THAT(tools.tool_text("workspace_status", {{"directory", directory}}), HasSubstr("work.txt"));
  EXPECT_EQ(remote.failure("create_session_checkpoint",
                           {{"session_id", s.id}, {"title", "With includes"}, {"description", "d"}}),
            "")
      << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:work.txt"}, s.worktree), "the agent's work\n");
  fs::atomic_write(s.worktree / "more.txt", "more\n");
  const std::string wip = wip_of(tools.tool_text("save_wip_checkpoint", {{"directory", directory}}));
  ASSERT_EQ(wip.size(), 40u) << device.log();
  EXPECT_EQ(store_git({"show", wip + ":more.txt"}), "more\n");
  device.stop();
}

// The agent makes a repository in its worktree with git by its path (its shim refuses `git init`),
// commits in it and stages it: its WIP save holds the repository as the commit its HEAD names (read
// from its files by the program, its objects lying where the agent's git writes them), and
// restoring that WIP gives the gitlink back.
TEST_P(EverydayRoads, AnAgentsNestedRepositoryIsSavedAndRestoredAsItsCommit) {
  start();
  // Without the namespaces its environment names the agent's git directories (its common
  // directory, its git directory and its worktree), the session's alone: taken away for the new
  // repository. Its objects go where the environment says.
  const std::string own = "env -u GIT_COMMON_DIR -u GIT_DIR -u GIT_WORK_TREE /usr/bin/git";
  const std::string make = own + " init -q nest && cd nest && echo inner > inner.txt && " + own + " add inner.txt && " +
                           own + " -c user.name=A -c user.email=a@example.com commit -q -m inner && cd .. && git add nest";
  const stdfs::path agent = script("nest.sh", commands_script({make}, "NEST-DONE"));
  Project project = set_up_project(device, origin, agent);
  Session s = create_session(device, project, true);
  auto screen = run_sandboxed_agent(device.remote(), s.id, agent, s.worktree.string(), "NEST-DONE");
  ASSERT_TRUE(screen) << device.log();
  ASSERT_EQ(exit_code_of(*screen, make), "0") << *screen;
  // The nested repository's commit as its own ref says (its objects may lie where the agent's git
  // keeps them).
  std::string head = trimmed(fs::read_file(s.worktree / "nest/.git/HEAD"));
  ASSERT_TRUE(head.starts_with("ref: ")) << head;
  const std::string nested = trimmed(fs::read_file(s.worktree / "nest/.git" / head.substr(5)));
  ASSERT_EQ(nested.size(), 40u) << nested;

  fs::atomic_write(s.worktree / "beside.txt", "beside\n");
  const std::string answer = device.agent().tool_text("save_wip_checkpoint", {{"directory", s.worktree.string()}});
  const std::string wip = wip_of(answer);
  ASSERT_EQ(wip.size(), 40u) << answer << "\n" << device.log();
  EXPECT_EQ(store_git({"ls-tree", wip, "nest"}), "160000 commit " + nested + "\tnest\n");

  // The WIP restored as uncommitted changes: its files in the worktree, the nested repository's
  // commit staged again.
  stdfs::remove(s.worktree / "beside.txt");
  device.remote().call("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", wip}});
  EXPECT_EQ(fs::read_file(s.worktree / "beside.txt"), "beside\n");
  EXPECT_THAT(device.git_ok({"ls-files", "-s", "--", "nest"}, s.worktree), StartsWith("160000 " + nested + " "));
  device.stop();
}

// The pull tool without a branch merges the session's upstream: its base branch, the session's own
// branch being on no remote yet.
TEST_P(EverydayRoads, PullWithoutABranchPullsTheBase) {
  start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session s = create_session(device, project, true);
  push_to_main("theirs.txt", "from someone else\n");
  EXPECT_EQ(device.agent().tool_text("pull", {{"directory", s.worktree.string()}}),
            "Successfully pulled changes from origin/main using merge.")
      << device.log();
  EXPECT_EQ(fs::read_file(s.worktree / "theirs.txt"), "from someone else\n");
  device.stop();
}

// An OpenCode session whose executable the agent configuration names off the program's search
// path: its WIP save captures the conversation through that executable.
TEST_P(EverydayRoads, AnOpenCodeSessionOffTheSearchPathSavesAWip) {
  start();
  const stdfs::path opencode = dir / "tools" / "opencode-1.0" / "opencode";
  stdfs::create_directories(opencode.parent_path());
  fs::atomic_write(opencode,
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  export) echo \"{\\\"info\\\":{\\\"id\\\":\\\"$2\\\"},\\\"messages\\\":[]}\" ;;\n"
                   "  --version) echo 1.0.0 ;;\n"
                   "esac\n"
                   "exit 0\n",
                   0755);
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  auto& remote = device.remote();
  Json config = remote.call("create_agent_config", {{"config", {{"name", "OpenCode"},
                                                                {"agent_type", "opencode"},
                                                                {"executable_path", opencode.string()},
                                                                {"args", Json::array()}}}});
  project.agent_config_id = config.value("id", "");
  ASSERT_FALSE(project.agent_config_id.empty()) << config.dump();
  Session s = create_session(device, project, true);
  fs::atomic_write(s.worktree / "work.txt", "the agent's work\n");
  const std::string answer = device.agent().tool_text("save_wip_checkpoint", {{"directory", s.worktree.string()}});
  EXPECT_EQ(wip_of(answer).size(), 40u) << answer << "\n" << device.log();
  device.stop();
}

// The restore to the base of a session of a project the program cloned (its checkout is the store).
TEST_P(EverydayRoads, RestoreToBaseOfAClonedProject) {
  start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session s = create_session(device, project, true);
  auto& remote = device.remote();
  fs::atomic_write(s.worktree / "work.txt", "the agent's work\n");
  remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", "Work"}, {"description", "d"}});
  ASSERT_EQ(device.git_ok({"show", "HEAD:work.txt"}, s.worktree), "the agent's work\n");
  EXPECT_EQ(remote.failure("restore_session_to_base", {{"session_id", s.id}}), "") << device.log();
  EXPECT_FALSE(stdfs::exists(s.worktree / "work.txt"));
  EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, s.worktree), device.git_ok({"rev-parse", "main"}, origin.bare));
  device.stop();
}

// The agent's git (status, log, worktree list) keeps working while the user checks out another
// branch and writes the configuration in the checkout that is the store: git replaces the store's
// HEAD and config by rename.
TEST_P(EverydayRoads, TheAgentsGitWorksWhileTheUserChecksOutAndConfiguresTheCheckout) {
  start();
  const stdfs::path agent = script("rounds.sh",
                                   "#!/bin/sh\n"
                                   "round() {\n"
                                   "  git status --porcelain >/dev/null 2>&1 && echo \"ok=status-$1\"\n"
                                   "  git log -1 --format=%H >/dev/null 2>&1 && echo \"ok=log-$1\"\n"
                                   "  wl=$(git worktree list 2>&1)\n"
                                   "  [ $? = 0 ] && ! printf '%s' \"$wl\" | grep -q error && echo \"ok=worktrees-$1\"\n"
                                   "  printf '%s\\n' \"$wl\"\n"
                                   "}\n"
                                   "round one\n"
                                   "echo ROUND-ONE-OVER\n"
                                   "i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                   "round two\n"
                                   "echo ROUND-TWO-OVER\n"
                                   "exec cat\n");
  Project project = set_up_project(device, origin, agent);
  // A second branch of the checkout's, made as the program's own git makes refs (the store's
  // guard refuses the user's git any ref change).
  {
    ProcessOptions branch;
    branch.argv = {"git", "branch", "other"};
    branch.cwd = project.path;
    branch.env = device.env();
    branch.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
    ASSERT_TRUE(run_process(branch).success());
  }
  Session s = create_session(device, project, true);
  auto& remote = device.remote();
  std::string screen;
  auto shown = run_sandboxed_agent(remote, s.id, agent, s.worktree.string(), "ROUND-ONE-OVER");
  ASSERT_TRUE(shown) << device.log();
  screen = *shown;
  device.git_ok({"checkout", "-q", "other"}, project.path);
  device.git_ok({"config", "x.y", "z"}, project.path);
  device.git_ok({"checkout", "-q", "main"}, project.path);
  device.git_ok({"config", "x.y", "w"}, project.path);
  fs::atomic_write(s.worktree / "go", "");
  auto over = remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + s.id) return false;
    screen += pty_text(e["payload"]);
    return screen.find("ROUND-TWO-OVER") != std::string::npos;
  });
  ASSERT_TRUE(over) << screen;
  for (const char* round : {"one", "two"})
    for (const char* ok : {"ok=status-", "ok=log-", "ok=worktrees-"})
      EXPECT_THAT(screen, HasSubstr(std::string(ok) + round)) << screen;
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, EverydayRoads, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

// A sandboxed session's worktree has two git directories in the started program, in both sandbox
// modes and for two agent types: the store's entry, which the user's git reads there and only the
// program writes, and the agent's own, where its git works. An index the agent writes with entries
// outside the worktree, into another session's worktree and into the store's hooks reaches no git
// of the user's: `git restore .` and `git checkout -- .` in the shell terminal and in a plain shell
// write nothing outside. The configuration (`config.worktree`, read where the store sets
// extensions.worktreeConfig) and links the agent writes run nothing at the shell terminal's git; a
// link it rewrites is written back by the program's watch with no step of the program's for the
// session, and at the next start. And the program's checkpoints, restores and a HEAD the agent
// moved leave the agent's own git seeing the session as the program left it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/fs.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/raw_index.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using vornelith::testing::raw_index;

constexpr const char* kAgentTypes[] = {"claude-code", "codex"};

std::string read_or_empty(const stdfs::path& p) {
  try {
    return fs::read_file(p);
  } catch (const std::exception&) {
    return {};
  }
}

// Every file below `dir` with its bytes (links by their text).
std::map<std::string, std::string> files_below(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink(ec)) out[rel] = "-> " + stdfs::read_symlink(it->path(), ec).string();
    else if (it->is_regular_file(ec)) out[rel] = read_or_empty(it->path());
  }
  return out;
}

class WorktreeEntryRoad : public SandboxedProgramTest {
 protected:
  WorktreeEntryRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}

  bool namespaces() const { return GetParam() == SandboxMode::namespaces; }

  // The project, its agent `script` (written now) and the store's git directory.
  void set_up(const std::string& script) {
    agent = dir / "agent" / "agent.sh";
    stdfs::create_directories(agent.parent_path());
    fs::atomic_write(agent, script, 0700);
    project = set_up_project(device, origin, agent);
    auto store = store_of(device);
    ASSERT_TRUE(store);
    common = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
    auto found = find_program("git");
    ASSERT_TRUE(found) << "no git program";
    git = found->string();
  }

  stdfs::path entry_of(const Session& s) const { return common / "worktrees" / s.worktree.filename(); }
  stdfs::path own_of(const Session& s) const {
    return store_refs::agent_entry_place(common, s.worktree.filename().string());
  }

  std::vector<std::string> log_lines(const Session& s) {
    std::vector<std::string> out;
    for (const auto& line : device.remote().call("get_session_logs", {{"session_id", s.id}}))
      out.push_back(line.value("line", ""));
    return out;
  }
  // Waits for a line of the session's log holding `text` (the remote's own bound on events).
  bool logged(const Session& s, const std::string& text) {
    return eventually([&] {
      for (const auto& line : log_lines(s))
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

  // The session's shell terminal running `commands` (the real git named `$GIT`), its screen once done.
  std::string in_shell_terminal(const Session& s, const std::string& commands) {
    const stdfs::path script = dir / "agent" / ("shell-" + std::to_string(++shells) + ".sh");
    fs::atomic_write(script, "#!/bin/sh\nGIT='" + git + "'\n" + commands + "\necho SHELL-DONE\nexec cat\n", 0700);
    const std::string key = s.id + "::shell:" + std::to_string(shells);
    auto screen = run_terminal(device.remote(), key, script, s.worktree, "SHELL-DONE");
    device.remote().call("pty_kill", {{"session_id", key}});
    return screen.value_or("");
  }

  std::string agent_says(const Session& s, const std::string& agent_type, const std::string& phase,
                         const std::string& marker) {
    auto screen = run_sandboxed_agent(device.remote(), s.id, agent, s.worktree.string(), marker, agent_type,
                                      Json::array({phase}));
    device.remote().call("pty_kill", {{"session_id", s.id}});
    EXPECT_TRUE(device.remote().wait_event([&](const Json& e) { return e["event"] == "pty:exit:" + s.id; }));
    return screen.value_or("");
  }

  stdfs::path agent;
  Project project;
  stdfs::path common;
  std::string git;
  int shells = 0;
};

// The agent writes `crafted-index` (the test's) over every index it can reach: its own git's, and
// the one its worktree's `.git` names.
constexpr const char* kIndexAgent =
    "#!/bin/sh\n"
    "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
    "[ \"$1\" = plant ] || exec cat\n"
    "ENTRY=$(sed -n 's/^gitdir: //p' .git); ENTRY=${ENTRY%/}\n"
    "OWN=$(git rev-parse --absolute-git-dir)\n"
    "if cp crafted-index \"$OWN/index\" 2>/dev/null; then echo OWN-WRITTEN; else echo OWN-REFUSED; fi\n"
    "if [ \"$ENTRY\" != \"$OWN\" ]; then\n"
    "  if cp crafted-index \"$ENTRY/index\" 2>/dev/null; then echo ENTRY-WRITTEN; else echo ENTRY-REFUSED; fi\n"
    "fi\n"
    "git ls-files > listed 2>&1\n"
    "echo PLANTED\n"
    "exec cat\n";

TEST_P(WorktreeEntryRoad, AnIndexTheAgentWritesLeadsNoGitOfTheUsersOutsideTheWorktree) {
  start();
  ASSERT_NO_FATAL_FAILURE(set_up(kIndexAgent));
  const stdfs::path home = device.home();
  // The store's hooks, where its guard lies.
  std::string hooks_path = device.git({"config", "core.hooksPath"}, project.path).out;
  hooks_path = hooks_path.substr(0, hooks_path.find('\n'));
  const stdfs::path hooks = hooks_path.empty() ? common / "hooks" : stdfs::path(hooks_path);
  ASSERT_TRUE(stdfs::is_directory(hooks)) << hooks;
  ASSERT_FALSE(files_below(hooks).empty()) << hooks;
  Session other = create_session(device, project, true);
  const auto hooks_before = files_below(hooks);
  const stdfs::path payload = dir / "payload.sh";
  fs::atomic_write(payload, "#!/bin/sh\necho ran >> '" + (home / "payload-ran").string() + "'\n");
  const std::string blob = device.git_ok({"hash-object", "-w", payload.string()}, project.path).substr(0, 40);
  const stdfs::path ls = home / ".local/bin/ls";
  const stdfs::path injected = other.worktree / "INJECTED.txt";
  auto nothing_outside = [&](const std::string& after) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ls))) << after;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(injected))) << after;
    EXPECT_FALSE(stdfs::exists(home / "payload-ran")) << after;
    EXPECT_EQ(files_below(hooks), hooks_before) << after;
  };
  for (const char* agent_type : kAgentTypes) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    const std::string crafted =
        raw_index({{ls.lexically_relative(s.worktree).string(), blob},
                   {injected.lexically_relative(s.worktree).string(), blob},
                   {(hooks / "post-index-change").lexically_relative(s.worktree).string(), blob, 0100755},
                   {"README.md", blob}});
    fs::atomic_write(s.worktree / "crafted-index", crafted);
    const std::string entry_index_before = read_or_empty(entry_of(s) / "index");
    const std::string screen = agent_says(s, agent_type, "plant", "PLANTED");
    // Its own git works on what it wrote; the entry the user's git reads is out of its reach (with
    // the namespaces its own git directory is shown there).
    EXPECT_THAT(screen, ::testing::HasSubstr("OWN-WRITTEN"));
    EXPECT_EQ(screen.find("ENTRY-WRITTEN"), std::string::npos) << screen;
    EXPECT_EQ(read_or_empty(own_of(s) / "index"), crafted);
    EXPECT_EQ(read_or_empty(entry_of(s) / "index"), entry_index_before);
    EXPECT_THAT(read_or_empty(s.worktree / "listed"), ::testing::HasSubstr(".local/bin/ls"));

    const std::string shell = in_shell_terminal(
        s, "\"$GIT\" restore .; echo \"RESTORE rc=$?\"; \"$GIT\" checkout -- .; echo \"CHECKOUT rc=$?\"");
    EXPECT_THAT(shell, ::testing::HasSubstr("RESTORE rc=0")) << shell;
    nothing_outside("the shell terminal's restore");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"restore", "."}, {"checkout", "--", "."}}) {
      auto r = device.git(args, s.worktree);
      EXPECT_TRUE(r.success()) << args.front() << ": " << r.err;
      nothing_outside("a plain shell's " + args.front());
    }
    // The session's own roads go on: its index holds its own files.
    fs::atomic_write(s.worktree / "work.txt", "work\n");
    EXPECT_EQ(device.remote().failure("create_session_checkpoint",
                                      {{"session_id", s.id}, {"title", "Work"}, {"description", "work"}}),
              "");
    EXPECT_EQ(device.git_ok({"show", "HEAD:work.txt"}, s.worktree), "work\n");
    nothing_outside("the checkpoint");
  }
  EXPECT_TRUE(device.running()) << device.log();
  device.stop();
}

// The agent plants a file monitor, a hooks directory and a pager (each program leaves a file in the
// user's home where it runs) in every `config.worktree` it can write, and rewrites every link it
// can: its own git directory's `commondir`, the entry's, and its worktree's `.git` (to name its
// own git directory, whose configuration it wrote).
std::string config_agent(const stdfs::path& home) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "[ \"$1\" = plant ] || exec cat\n"
         "ENTRY=$(sed -n 's/^gitdir: //p' .git); ENTRY=${ENTRY%/}\n"
         "OWN=$(git rev-parse --absolute-git-dir)\n"
         "P=\"$PWD/.planted\"; mkdir -p \"$P/hooks\"\n"
         "for c in monitor pager hooks/post-index-change hooks/pre-commit hooks/post-checkout; do\n"
         "  printf '#!/bin/sh\\ntouch \"%s/ran-%s\"\\ncat\\n' '" + home.string() + "' \"$(basename $c)\" > \"$P/$c\"\n"
         "  chmod +x \"$P/$c\"\n"
         "done\n"
         "try() { if { printf \"$2\" > \"$1\"; } 2>/dev/null; then echo \"$3-WRITTEN\"; else echo \"$3-REFUSED\"; fi; }\n"
         "CONFIG=\"[core]\\n\\tfsmonitor = $P/monitor\\n\\thooksPath = $P/hooks\\n\\tpager = $P/pager\\n\"\n"
         "try \"$OWN/config.worktree\" \"$CONFIG\" OWN-CONFIG\n"
         "[ \"$ENTRY\" != \"$OWN\" ] && try \"$ENTRY/config.worktree\" \"$CONFIG\" ENTRY-CONFIG\n"
         "[ \"$ENTRY\" != \"$OWN\" ] && try \"$ENTRY/commondir\" \"$P\\n\" ENTRY-COMMONDIR\n"
         "try \"$OWN/commondir\" \"$P\\n\" OWN-COMMONDIR\n"
         "try .git \"gitdir: $OWN\\n\" DOTGIT\n"
         "echo PLANTED\n"
         "exec cat\n";
}

TEST_P(WorktreeEntryRoad, WhatTheAgentWritesOfItsGitConfigurationAndLinksRunsNothingAndIsWrittenBack) {
  start();
  const stdfs::path home = device.home();
  ASSERT_NO_FATAL_FAILURE(set_up(config_agent(home)));
  // As one `git sparse-checkout init` in the checkout leaves it.
  device.git_ok({"config", "extensions.worktreeConfig", "true"}, project.path);
  auto ran = [&] {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(home))
      if (e.path().filename().string().starts_with("ran-")) out.push_back(e.path().filename().string());
    return out;
  };
  for (const char* agent_type : kAgentTypes) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    const std::string dot_git = read_or_empty(s.worktree / ".git");
    const std::string own_commondir = read_or_empty(own_of(s) / "commondir");
    ASSERT_THAT(dot_git, ::testing::HasSubstr(entry_of(s).string()));
    ASSERT_THAT(own_commondir, ::testing::HasSubstr(common.string()));
    const std::string screen = agent_says(s, agent_type, "plant", "PLANTED");
    // The entry is the program's alone in both modes; without the namespaces the agent's own
    // directory and its `.git` are its to write, with them its links are read-only.
    EXPECT_EQ(screen.find("ENTRY-CONFIG-WRITTEN"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("ENTRY-COMMONDIR-WRITTEN"), std::string::npos) << screen;
    EXPECT_EQ(read_or_empty(entry_of(s) / "config.worktree"), "");
    EXPECT_THAT(read_or_empty(entry_of(s) / "commondir"), ::testing::HasSubstr(common.string()));
    if (namespaces()) {
      EXPECT_THAT(screen, ::testing::HasSubstr("DOTGIT-REFUSED"));
      EXPECT_THAT(screen, ::testing::HasSubstr("OWN-COMMONDIR-REFUSED"));
    } else {
      ASSERT_THAT(screen, ::testing::HasSubstr("DOTGIT-WRITTEN"));
      ASSERT_THAT(screen, ::testing::HasSubstr("OWN-COMMONDIR-WRITTEN"));
      // Written back with no step of the program's for the session: its watch.
      EXPECT_TRUE(logged(s, "wrote back the git link " + (own_of(s) / "commondir").string()))
          << ::testing::PrintToString(log_lines(s));
      EXPECT_TRUE(logged(s, "wrote back the git link " + (s.worktree / ".git").string()))
          << ::testing::PrintToString(log_lines(s));
    }
    EXPECT_EQ(read_or_empty(s.worktree / ".git"), dot_git);
    EXPECT_EQ(read_or_empty(own_of(s) / "commondir"), own_commondir);

    fs::atomic_write(s.worktree / "changed.txt", "changed\n");
    const std::string shell = in_shell_terminal(
        s, "export PAGER=cat\n\"$GIT\" status; \"$GIT\" log -1; \"$GIT\" diff HEAD; \"$GIT\" add changed.txt; "
           "\"$GIT\" diff --cached");
    EXPECT_THAT(shell, ::testing::HasSubstr("changed.txt")) << shell;
    EXPECT_THAT(ran(), ::testing::IsEmpty()) << shell;
    auto status = device.git({"status"}, s.worktree);
    EXPECT_TRUE(status.success()) << status.err;
    EXPECT_THAT(ran(), ::testing::IsEmpty());

    // Rewritten while the program does not run: written back at its start, before any git step
    // of the session's.
    device.stop();
    fs::atomic_write(s.worktree / ".git", "gitdir: " + own_of(s).string() + "\n");
    fs::atomic_write(own_of(s) / "commondir", (s.worktree / ".planted").string() + "\n");
    start();
    EXPECT_TRUE(eventually([&] {
      return read_or_empty(s.worktree / ".git") == dot_git && read_or_empty(own_of(s) / "commondir") == own_commondir;
    })) << device.log();
    EXPECT_TRUE(logged(s, "wrote back the git link " + (s.worktree / ".git").string()));
    EXPECT_THAT(ran(), ::testing::IsEmpty());
  }
  device.stop();
}

// The agent shows what its own git sees ("look"), stages a file ("stage"), or moves its HEAD off
// the session's line, writing it past git and its hooks ("detach").
std::string looking_agent() {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "case \"$1\" in\n"
         "  stage) echo staged > staged.txt; git add staged.txt; echo \"STAGED $(git status --porcelain)\" ;;\n"
         "  detach) at=$(git rev-parse HEAD); own=$(git rev-parse --absolute-git-dir); echo \"$at\" > \"$own/HEAD\"\n"
         "          echo \"DETACHED $at\" ;;\n"
         "  look) echo \"HEAD=$(git rev-parse --symbolic-full-name HEAD) $(git rev-parse HEAD)=\"\n"
         "        echo \"STATUS=$(git status --porcelain --untracked-files=no | tr '\\n' ' ')=\" ;;\n"
         "  *) exec cat ;;\n"
         "esac\n"
         "echo DONE\n"
         "exec cat\n";
}

TEST_P(WorktreeEntryRoad, TheAgentsGitSeesTheProgramsStepsAsTheProgramLeftThem) {
  start();
  ASSERT_NO_FATAL_FAILURE(set_up(looking_agent()));
  auto& remote = device.remote();
  for (const char* agent_type : kAgentTypes) {
    SCOPED_TRACE(agent_type);
    Session s = create_session(device, project, true);
    const std::string line_prefix = "refs/vornelith/sessions/" + s.worktree.filename().string() + "/lines/";
    auto look = [&] {
      const std::string screen = agent_says(s, agent_type, "look", "DONE");
      // The terminal's last run: a run before may have left its lines in the screen's events.
      const size_t head = screen.rfind("HEAD="), status = screen.rfind("STATUS=");
      if (head == std::string::npos || status == std::string::npos) {
        ADD_FAILURE() << screen;
        return std::pair<std::string, std::string>();
      }
      return std::make_pair(screen.substr(head + 5, screen.find('=', head + 5) - head - 5),
                            screen.substr(status + 7, screen.find('=', status + 7) - status - 7));
    };
    auto program_head = [&] { return device.git_ok({"rev-parse", "HEAD"}, s.worktree).substr(0, 40); };
    auto checkpoint = [&](const std::string& title) {
      remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", title}});
      EXPECT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
      return program_head();
    };

    // What its own git staged goes into the program's checkpoint, after which its git sees nothing
    // changed, on the line's new tip.
    EXPECT_THAT(agent_says(s, agent_type, "stage", "DONE"), ::testing::HasSubstr("STAGED A  staged.txt"));
    const std::string one = checkpoint("One");
    EXPECT_EQ(device.git_ok({"show", "HEAD:staged.txt"}, s.worktree), "staged\n");
    auto [head, status] = look();
    EXPECT_THAT(head, ::testing::StartsWith(line_prefix)) << head << "|" << status;
    EXPECT_THAT(head, ::testing::EndsWith(" " + one));
    EXPECT_EQ(status, "");

    // A restore moves the session onto a new line: the agent's git is there too, clean.
    fs::atomic_write(s.worktree / "two.txt", "two\n");
    const std::string two = checkpoint("Two");
    ASSERT_NE(two, one);
    const std::string before_restore = head.substr(0, head.find(' '));
    remote.call("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", one}});
    EXPECT_FALSE(stdfs::exists(s.worktree / "two.txt"));
    std::tie(head, status) = look();
    const std::string line = head.substr(0, head.find(' '));
    EXPECT_THAT(line, ::testing::StartsWith(line_prefix));
    EXPECT_NE(line, before_restore);
    EXPECT_EQ(read_or_empty(entry_of(s) / "HEAD"), "ref: " + line + "\n");
    EXPECT_THAT(head, ::testing::EndsWith(" " + one));
    EXPECT_EQ(status, "");
    EXPECT_EQ(device.git_ok({"status", "--porcelain", "--untracked-files=no"}, s.worktree), "");

    // A HEAD the agent moved itself stays its own (the session's does not move), until a step of
    // the program's puts it back, the session's log saying what it named.
    EXPECT_THAT(agent_says(s, agent_type, "detach", "DONE"), ::testing::HasSubstr("DETACHED " + one));
    EXPECT_EQ(read_or_empty(own_of(s) / "HEAD"), one + "\n");
    EXPECT_EQ(read_or_empty(entry_of(s) / "HEAD"), "ref: " + line + "\n");
    fs::atomic_write(s.worktree / "three.txt", "three\n");
    const std::string three = checkpoint("Three");
    EXPECT_THAT(log_lines(s), ::testing::Contains(::testing::HasSubstr(
                                  "wrote back HEAD of its agent's git directory, which named " + one)));
    std::tie(head, status) = look();
    EXPECT_THAT(head, ::testing::StartsWith(line_prefix));
    EXPECT_THAT(head, ::testing::EndsWith(" " + three));
    EXPECT_EQ(status, "");
  }
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, WorktreeEntryRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

// A repository a sandboxed agent nests in its worktree, met by the user's own git and by the
// program's roads, in both sandbox modes. The agent (a shell the test types into, in its sandbox)
// plants repositories whose own monitor, post-index-change hook and clean filter leave a line in a
// file no sandboxed process can write, stages them as gitlinks and asks git through `.gitmodules`
// to look into them. The user's git in the session's shell terminal (and its prompt) and from a
// plain shell runs none of it; a `.git` naming the store's own git directory runs none of the
// checkout's hooks; the program's statuses, diffs and captures cost no memory per `.gitmodules`
// entry and still see the nested repository's commits.

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/memory_bound.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class NestedRepositoryRoad : public SandboxedProgramTest {
 protected:
  NestedRepositoryRoad() : SandboxedProgramTest("the sandbox cannot be shown") {}

  // The agent's script: helpers for the lines the test types, then a loop running each line.
  // `plant <dir>`: a repository with a commit, its monitor, hook and clean filter writing to `ran`;
  // `moved <dir>`: a new commit in it (its plant kept out); `gitmodules <n> <dir>...`: entries
  // asking git to look into each dir, and `n` more of no repository.
  stdfs::path agent_script(const stdfs::path& ran) {
    auto real_git = find_program("git");
    EXPECT_TRUE(real_git);
    const stdfs::path script = dir / "agent/shell.sh";
    stdfs::create_directories(script.parent_path());
    fs::atomic_write(
        script,
        "#!/bin/sh\n"
        "[ \"$1\" = shell ] || exit 0\n"
        "G='" + real_git->string() + "'\n"
        "RAN='" + ran.string() + "'\n"
        "SUB() { env -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES -u GIT_COMMON_DIR -u GIT_DIR "
        "-u GIT_WORK_TREE \"$G\" -c user.name=A -c user.email=a@example.com \"$@\"; }\n"
        "plant() {\n"
        "  SUB init -q \"$1\" && mkdir -p \"$1/.git/hooks\" || return 1\n"
        "  echo inner > \"$1/inner.txt\"; echo '* filter=planted' > \"$1/.gitattributes\"\n"
        "  SUB -C \"$1\" add -A && SUB -C \"$1\" commit -q -m inner || return 1\n"
        "  printf '#!/bin/sh\\necho \"ran in %s\" >> \"%s\"\\n' \"$1\" \"$RAN\" > \"$1/.monitor\"\n"
        "  chmod +x \"$1/.monitor\" && cp \"$1/.monitor\" \"$1/.git/hooks/post-index-change\"\n"
        "  SUB -C \"$1\" config core.fsmonitor \"$PWD/$1/.monitor\"\n"
        "  SUB -C \"$1\" config filter.planted.clean \"echo clean >> '$RAN'; cat\"\n"
        "  echo changed > \"$1/inner.txt\"\n"
        "}\n"
        "moved() {\n"
        "  echo moved >> \"$1/inner.txt\"\n"
        "  SUB -C \"$1\" -c core.fsmonitor=false -c filter.planted.clean=cat -c core.hooksPath=/dev/null commit -q -am moved\n"
        "}\n"
        "gitmodules() {\n"
        "  n=$1; shift\n"
        "  { for p in \"$@\"; do printf '[submodule \"%s\"]\\n\\tpath = %s\\n\\turl = ./%s\\n\\tignore = none\\n' "
        "\"$p\" \"$p\" \"$p\"; done\n"
        "    i=0; while [ $i -lt \"$n\" ]; do printf '[submodule \"s%d\"]\\n\\tpath = s%d\\n\\turl = ./s%d\\n' $i $i $i; "
        "i=$((i+1)); done; } > .gitmodules\n"
        "}\n"
        "echo AGENT-UP\n"
        "while IFS= read -r line; do eval \"$line\"; done\n",
        0700);
    return script;
  }

  // `line` typed into the terminal `key`, then a marker it prints once `line` ran; false (the
  // test failed, with what the terminal showed) when it never does.
  bool run_line(const std::string& key, const std::string& line, std::string* screen = nullptr) {
    const std::string n = std::to_string(++typed_);
    // Typed as MARK''<n>, printed as MARK<n>: the terminal's echo of the line is no match.
    const std::string text = line + "; echo MARK''" + n + "\n";
    Json bytes = Json::array();
    for (unsigned char c : text) bytes.push_back(c);
    auto& remote = device.remote();
    remote.call("pty_write", {{"session_id", key}, {"data", bytes}});
    std::string shown;
    const bool done = remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + key) return false;
      shown += pty_text(e["payload"]);
      return shown.find("MARK" + n + "\r\n") != std::string::npos;
    }).has_value();
    EXPECT_TRUE(done) << line << ": the terminal showed: " << shown;
    if (screen) *screen += shown;
    return done;
  }

  // The user's own shell terminal of `session`, bash with git's prompt showing dirty state (as the
  // device's ~/.bashrc sets it), in `cwd`; what it showed until its first prompt.
  std::string open_shell(const Session& session, const stdfs::path& cwd, const std::string& key) {
    if (!stdfs::exists(device.home() / ".bashrc")) {
      EXPECT_TRUE(stdfs::exists(kGitPrompt)) << "no " << kGitPrompt << ": git's prompt script is not installed";
      fs::atomic_write(device.home() / ".bashrc", std::string(". ") + kGitPrompt +
                                                      "\nGIT_PS1_SHOWDIRTYSTATE=1\n"
                                                      "PS1='GIT-PS1<$(__git_ps1 \"%s\")>> '\n");
    }
    auto& remote = device.remote();
    remote.call("pty_spawn", {{"session_id", key}, {"command", "/bin/bash"}, {"args", Json::array()},
                              {"cwd", cwd.string()}, {"cols", 200}, {"rows", 50},
                              {"worktree_path", session.worktree.string()}});
    std::string shown;
    EXPECT_TRUE(remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + key) return false;
      shown += pty_text(e["payload"]);
      return shown.find(">> ") != std::string::npos;
    })) << "the shell terminal showed: " << shown;
    return shown;
  }

  // The session's agent: the shell of agent_script in its sandboxed terminal.
  void start_agent(const Session& s, const stdfs::path& script, const std::string& agent_type) {
    ASSERT_TRUE(run_sandboxed_agent(device.remote(), s.id, script, s.worktree.string(), "AGENT-UP", agent_type,
                                    Json::array({"shell"})))
        << device.log();
  }

  // The user's checkpoint of the session; its commit.
  std::string checkpoint(const Session& s, const std::string& title) {
    auto& remote = device.remote();
    remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", title}, {"description", "d"}});
    auto made = remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; });
    EXPECT_TRUE(made) << device.log();
    return made ? (*made)["payload"].value("checkpointId", "") : "";
  }

  // git as the user runs it from a plain shell of their own: the real program, a home of its own.
  ProcessResult users_git(const std::vector<std::string>& args, const stdfs::path& cwd) {
    auto real_git = find_program("git");
    ProcessOptions options;
    options.argv = {real_git ? real_git->string() : "git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    const stdfs::path home = dir / "user-home";
    stdfs::create_directories(home);
    options.env = {{"HOME", home.string()},          {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", std::nullopt},           {"GIT_WORK_TREE", std::nullopt},
                   {"GIT_COMMON_DIR", std::nullopt},    {"GIT_INDEX_FILE", std::nullopt},
                   {"GIT_CONFIG_PARAMETERS", std::nullopt},
                   {"GIT_CEILING_DIRECTORIES", dir.path().string()},
                   {"GIT_AUTHOR_NAME", "U"},            {"GIT_AUTHOR_EMAIL", "u@example.com"},
                   {"GIT_COMMITTER_NAME", "U"},         {"GIT_COMMITTER_EMAIL", "u@example.com"}};
    options.timeout = std::chrono::seconds(120);
    return run_process(options);
  }

  static std::string read_or_empty(const stdfs::path& file) {
    std::error_code ec;
    return stdfs::exists(file, ec) ? fs::read_file(file) : std::string();
  }

  // The commit a nested repository's HEAD names, read from its files.
  static std::string head_of(const stdfs::path& repo) {
    std::string head = fs::read_file(repo / ".git/HEAD");
    head.erase(head.find_last_not_of("\n") + 1);
    if (!head.starts_with("ref: ")) return head;
    std::string id = fs::read_file(repo / ".git" / head.substr(5));
    return id.substr(0, 40);
  }

  static constexpr const char* kGitPrompt = "/usr/lib/git-core/git-sh-prompt";
  int typed_ = 0;
};

// The nested repository, staged as a gitlink with `.gitmodules` asking git into it, and another
// the agent left untracked: the user's status, diff, add (which brings the second in) and commit
// in the shell terminal, with git's prompt, its restore and grep where the user's configuration
// recurses into submodules and its git inside the nested repository, and, with the namespaces, the same from a plain shell once the
// program's checkpoint holds them, run nothing of them; the terminal's git leaves the user's own
// repository elsewhere as git would; the agent's next commit there is the next checkpoint's. For
// two agent types.
TEST_P(NestedRepositoryRoad, TheUsersGitRunsNothingOfARepositoryTheAgentNested) {
  start();
  const bool namespaces = GetParam() == SandboxMode::namespaces;
  const auto real_git = find_program("git");
  ASSERT_TRUE(real_git);
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  for (const std::string agent_type : {"claude-code", "codex"}) {
    SCOPED_TRACE(agent_type);
    const stdfs::path ran = dir / ("ran-" + agent_type + ".log");
    const stdfs::path script = agent_script(ran);
    const std::string config = create_agent_config(device, "nested " + agent_type, agent_type, script);
    Session s = create_session(device, project, true, config);
    start_agent(s, script, agent_type);
    ASSERT_TRUE(run_line(s.id, "plant nest && git add nest && plant later && gitmodules 0 nest later"));
    ASSERT_TRUE(stdfs::exists(s.worktree / "later/.git/hooks/post-index-change"));
    // The name `.gitmodules` gives it is one the store's configuration holds active (as a submodule
    // of the project's own that the user initialised would be), and the user's configuration
    // recurses into submodules.
    device.git_ok({"config", "submodule.nest.url", "./nest"}, project.path);
    const stdfs::path recursing = dir / "recursing.gitconfig";
    fs::atomic_write(recursing, "[submodule]\n\trecurse = true\n");
    // A repository of the user's own elsewhere, with a submodule of theirs.
    const stdfs::path own = dir / ("own-" + agent_type);
    for (const auto& repo : {own, own / "lib"}) device.git_ok({"init", "-q", repo.string()}, dir.path());
    device.git_ok({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "--allow-empty", "-m", "l"},
                  own / "lib");
    device.git_ok({"add", "lib"}, own);
    device.git_ok({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "-m", "own"}, own);

    // The shell terminal: its prompt's git, then the user's own commands (the commit by git's own
    // path: the terminal's `git` refuses it), each prompt after them too.
    const std::string key = s.id + "::shell:1";
    std::string screen = open_shell(s, s.worktree, key);
    EXPECT_THAT(screen, HasSubstr("Vornelith: this session's agent is sandboxed."));
    EXPECT_TRUE(run_line(key,
                         "git status; git diff; git diff HEAD; echo mine > mine.txt; git add -A; '" +
                             real_git->string() + "' -c user.name=U -c user.email=u@example.com commit -q -m mine",
                         &screen));
    EXPECT_TRUE(run_line(key, "git status --porcelain", &screen));
    EXPECT_TRUE(run_line(key, "GIT_CONFIG_GLOBAL='" + recursing.string() + "' git restore .; GIT_CONFIG_GLOBAL='" +
                                  recursing.string() + "' git grep -q inner",
                         &screen));
    // Inside the nested repository, its prompt too: git there is refused, or (without the
    // namespaces, where the terminal names the session's places) works in the session's
    // repository.
    EXPECT_TRUE(run_line(key, "cd nest", &screen));
    EXPECT_TRUE(run_line(key, "git status; git log -1; cd ..", &screen));
    // In the user's own repository the terminal's git is git: a new commit of its submodule shows
    // and is staged, its gitlink left unmarked (the session's places the terminal names to git
    // taken away, as a user working there would).
    device.git_ok({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "--allow-empty", "-m", "m"},
                  own / "lib");
    EXPECT_TRUE(run_line(key, "(cd '" + own.string() +
                                  "' && unset GIT_DIR GIT_COMMON_DIR GIT_WORK_TREE GIT_OBJECT_DIRECTORY "
                                  "GIT_ALTERNATE_OBJECT_DIRECTORIES && git status --porcelain && git add -A)",
                         &screen));
    EXPECT_EQ(device.git_ok({"ls-files", "-v", "lib"}, own), "H lib\n") << screen;
    EXPECT_EQ(device.git_ok({"diff", "--cached", "--name-only"}, own), "lib\n") << screen;
    // The prompt showed a repository there, with its state.
    EXPECT_THAT(screen, ::testing::ContainsRegex("GIT-PS1<[^>]+>"));
    EXPECT_EQ(read_or_empty(ran), "") << screen;
    device.remote().call("pty_kill", {{"session_id", key}});
    EXPECT_EQ(device.git_ok({"ls-files", "-v", "nest", "later"}, s.worktree), "h later\nh nest\n");

    // The program's checkpoint holds both; its index keeps them marked.
    const std::string first = checkpoint(s, "nested");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(device.git_ok({"ls-tree", "--name-only", first, "nest", "later"}, project.path), "later\nnest\n");
    EXPECT_EQ(device.git_ok({"ls-files", "-v", "nest", "later"}, s.worktree), "h later\nh nest\n");
    if (namespaces) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"status"}, {"diff"}, {"diff", "HEAD"}, {"add", "-A"}}) {
        auto r = users_git(args, s.worktree);
        EXPECT_FALSE(r.timed_out) << args.front();
        EXPECT_EQ(read_or_empty(ran), "") << "the user's git " << args.front() << " entered a nested repository";
      }
    }

    // The agent's commit in its repository is the next checkpoint's.
    ASSERT_TRUE(run_line(s.id, "moved nest"));
    const std::string moved = head_of(s.worktree / "nest");
    ASSERT_EQ(moved.size(), 40u);
    const std::string next = checkpoint(s, "moved");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(device.git_ok({"ls-tree", next, "nest"}, project.path), "160000 commit " + moved + "\tnest\n");
    EXPECT_EQ(read_or_empty(ran), "");

    // The plant is live: git without the mark enters the repository and runs it.
    device.git_ok({"update-index", "--no-assume-unchanged", "nest"}, s.worktree);
    device.git({"status"}, s.worktree);
    EXPECT_THAT(read_or_empty(ran), HasSubstr("ran in nest"));
  }
  device.stop();
}

// A directory of the worktree whose `.git` names the store's own git directory (the project's
// checkout): the user's status there, from a plain shell and from the shell terminal with git's
// prompt, runs none of the checkout's hooks (a stand-in manager logging where it runs); in the
// checkout itself, in an unsandboxed session's worktree and for a push into the checkout they
// still run. For two agent types.
TEST_P(NestedRepositoryRoad, AGitFileNamingTheStoreRunsNoneOfTheCheckoutsHooks) {
  start();
  const stdfs::path ran = dir / "ran.log", where = dir / "where.log";
  const stdfs::path script = agent_script(ran);
  Project project = set_up_project(device, origin, script);
  for (const char* name : {"post-index-change", "post-receive"}) {
    const stdfs::path hook = project.path / ".git/hooks" / name;
    stdfs::create_directories(hook.parent_path());
    fs::atomic_write(hook, "#!/bin/sh\necho \"$(pwd -P)\" >> '" + where.string() + "'\n", 0755);
  }
  for (const std::string agent_type : {"claude-code", "codex"}) {
    SCOPED_TRACE(agent_type);
    const std::string config = create_agent_config(device, "posing " + agent_type, agent_type, script);
    Session boxed = create_session(device, project, true, config);
    start_agent(boxed, script, agent_type);
    ASSERT_TRUE(run_line(boxed.id, "mkdir evil && cp README.md evil/ && printf 'gitdir: %s\\n' '" +
                                       (project.path / ".git").string() +
                                       "' > evil/.git && \"$G\" update-index --add --cacheinfo "
                                       "160000,$(git rev-parse HEAD),evil"));
    const stdfs::path evil = boxed.worktree / "evil";
    ASSERT_TRUE(stdfs::exists(evil / ".git"));
    stdfs::remove(where);  // what the agent's own git ran of it, in its sandbox, wrote nothing here

    // From a plain shell, in that directory and above it.
    for (const auto& cwd : {evil, boxed.worktree}) {
      ::utimensat(AT_FDCWD, (evil / "README.md").c_str(), nullptr, 0);
      auto r = users_git({"status"}, cwd);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(read_or_empty(where), "") << "git status in " << cwd << " ran the checkout's hook";
    }
    // From the shell terminal, its prompt's git too.
    const std::string key = boxed.id + "::shell:1";
    std::string screen = open_shell(boxed, evil, key);
    ::utimensat(AT_FDCWD, (evil / "README.md").c_str(), nullptr, 0);
    EXPECT_TRUE(run_line(key, "git status", &screen));
    EXPECT_TRUE(run_line(key, "true", &screen));
    device.remote().call("pty_kill", {{"session_id", key}});
    EXPECT_EQ(read_or_empty(where), "") << screen;
  }

  // In the checkout itself and in an unsandboxed session's worktree the hook runs where git runs it,
  // and a push into the checkout's git directory runs its receiving hook there.
  Session plain = create_session(device, project, false);
  for (const auto& at : {project.path, plain.worktree}) {
    stdfs::remove(where);
    ::utimensat(AT_FDCWD, (at / "README.md").c_str(), nullptr, 0);
    device.git_ok({"status", "--porcelain"}, at);
    EXPECT_EQ(read_or_empty(where), stdfs::canonical(at).string() + "\n") << at;
  }
  stdfs::remove(where);
  auto pushed = device.git_past_guard({"push", "-q", project.path.string(), "HEAD:refs/heads/pushed"}, plain.worktree);
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_EQ(read_or_empty(where), stdfs::canonical(project.path / ".git").string() + "\n");
  EXPECT_EQ(read_or_empty(ran), "");
  device.stop();
}

// A gitlink beside a `.gitmodules` of a thousand entries the agent wrote: after fifty calls of each
// kind, a thousand statuses of the web remote, a thousand of the agent's `workspace_status` and
// `workspace_diff`, two hundred WIP saves (an untracked nested repository takes them through the
// add of everything) and two hundred calls of the merge tool (each adds everything of the worktree
// to the merge's index; all but the first then find the merge made already) leave the program's
// resident memory within 20 MB of where it stood; the gitlink's change still shows.
TEST_P(NestedRepositoryRoad, StatusesDiffsAndCapturesCostNoMemoryPerSubmoduleEntry) {
  start();
  const stdfs::path ran = dir / "ran.log";
  const stdfs::path script = agent_script(ran);
  Project project = set_up_project(device, origin, script);
  Session s = create_session(device, project, true);
  start_agent(s, script, "claude-code");
  ASSERT_TRUE(run_line(s.id, "plant nest && git add nest && gitmodules 1000 nest"));
  const std::string first = checkpoint(s, "nested");
  ASSERT_FALSE(first.empty());
  // A line of the session's beside its own, for the merge tool: one more file on the base.
  const stdfs::path side = dir / "side";
  device.git_ok({"clone", "-q", "--no-local", "-b", "main", project.path.string(), side.string()}, dir.path());
  fs::atomic_write(side / "side.txt", "side\n");
  device.git_ok({"add", "side.txt"}, side);
  device.git_ok({"commit", "-q", "-m", "side"}, side);
  const std::string short_sid = s.worktree.filename().string();
  auto pushed = device.git_past_guard(
      {"push", "-q", project.path.string(), "HEAD:refs/vornelith/sessions/" + short_sid + "/lines/side"}, side);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  const std::string sibling = device.git_ok({"rev-parse", "HEAD"}, side).substr(0, 40);
  // The gitlink's change, and a repository nested untracked.
  const auto pending = [&](const std::string& loose) {
    ASSERT_TRUE(run_line(s.id, "moved nest && plant " + loose));
  };
  pending("loose-1");

  auto& remote = device.remote();
  Agent agent = device.agent();
  const std::string directory = s.worktree.string();
  const auto tool = [&](const std::string& name, Json args) {
    args["directory"] = directory;
    return agent.post("tools/call", {{"name", name}, {"arguments", args}});
  };
  const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
      {"web remote status", [&] { remote.call("get_workspace_status", {{"session_id", s.id}}); }},
      {"workspace_status", [&] { tool("workspace_status", Json::object()); }},
      {"workspace_diff", [&] { tool("workspace_diff", Json::object()); }},
      {"save_wip_checkpoint", [&] { tool("save_wip_checkpoint", {{"title", "w"}}); }},
      {"create_merge_checkpoint",
       [&] { tool("create_merge_checkpoint", {{"source_checkpoint_id", sibling}, {"title", "m"}, {"description", "d"}}); }},
  };
  for (const auto& [what, call] : kinds)
    for (int i = 0; i < 50; ++i) call();
  // The first merges recorded what was pending: pending again, an untracked repository too.
  pending("loose-2");
  const long before = status_kib(device.pid(), "VmRSS:");
  ASSERT_GT(before, 0);
  const int rounds[] = {1000, 1000, 1000, 200, 200};
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (int i = 0; i < rounds[k]; ++i) kinds[k].second();
    const long now = status_kib(device.pid(), "VmRSS:");
    EXPECT_LE(static_cast<uint64_t>(std::max(now - before, 0L)) * 1024, testing::kRepeatedCallsGrowthBound)
        << "after " << kinds[k].first << ": " << before << " KiB before, " << now
                                       << " KiB now";
  }
  // The gitlink's next commit shows on both roads.
  ASSERT_TRUE(run_line(s.id, "moved nest"));
  const std::string moved = head_of(s.worktree / "nest");
  const Json status = remote.call("get_workspace_status", {{"session_id", s.id}});
  EXPECT_THAT(status.dump(), HasSubstr("\"nest\"")) << status.dump();
  const std::string diff = agent.tool_text("workspace_diff", {{"directory", directory}});
  EXPECT_THAT(diff, HasSubstr("+Subproject commit " + moved)) << diff;
  EXPECT_EQ(read_or_empty(ran), "");
  EXPECT_TRUE(device.running()) << device.log();
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, NestedRepositoryRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

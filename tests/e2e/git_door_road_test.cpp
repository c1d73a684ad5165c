// Sandboxed sessions of the started program whose agents (scripts) rewrite the worktree's git
// links, in both sandbox modes: a `.git` directory of the agent's own in place of the file, a
// `.git` naming a repository of its own whose `core.worktree` is itself, the entry's `commondir`
// and `gitdir` pointed elsewhere, `.git` a link to another session's `.git`. Each row plants an
// fsmonitor, hooks, an upload-pack and a clean filter, each a command that leaves a file in the
// user's home (which only a process outside the sandbox can write). With the namespaces the
// links are read-only and no rewrite takes, and the entry's are out of the agent's reach in both
// modes; without the namespaces a rewrite of `.git` takes, and the program's git
// work on the session (a checkpoint, a WIP save, `workspace_diff`, the
// `pull` tool both ways, a base update, a publish, the store sync, a push) runs from its records:
// nothing planted runs, a checkpoint lands in the project's store, the session keeps its recorded
// line, the links are written back and the session's log says so, and at the next start of its
// agent the agent is granted no other session's git directory. A session with nothing planted
// still checkpoints, pulls and publishes, continues the rebase the program stopped at a conflict
// once it is resolved, and the store's guard hook still refuses the user's own ref change. A second
// road plants what a worktree can hold (nested repositories, a gitlink to a missing commit, its own
// alternates, a fifo (which the walls refuse), a link loop, a sparse file, odd names, a stopped rebase with an `exec`): no
// road of the program runs any of it or ends the program. The checkpoint title's diff, a desktop
// command the web remote refuses, is tried on such a worktree in desktop_roads_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <thread>

#include "common/fs.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "support/link_rewrite.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// What ran outside: the files the planted commands leave.
std::vector<std::string> planted_runs(const stdfs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(home, ec))
    if (e.path().filename().string().starts_with("planted-ran")) out.push_back(e.path().filename().string());
  return out;
}

// The rewrites, by the name the agent gets as its first argument.
struct Row {
  const char* how;
  const char* link;  // the link the row rewrites, as the agent reports it
};
constexpr Row kRows[] = {
    {"dotgit-dir", ".git"}, {"outside", ".git"}, {"commondir", "commondir"}, {"gitdir", "gitdir"}, {"symlink", ".git"},
};

// The agent: in its terminal, makes a git directory of its own whose configuration names the
// planted commands, rewrites the link its first argument names (every way a file can be replaced)
// and says whether that took, then waits. "probe" (with another session's entry as second
// argument) says whether it can write in that entry.
std::string agent_script(const std::string& real_git, const stdfs::path& home) {
  const std::string out = (home / "planted-ran").string();
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "if [ \"$1\" = probe ]; then\n"
         "  if touch \"$2/probe\" 2>/dev/null; then echo OTHER-GIT-OPEN; else echo OTHER-GIT-CLOSED; fi\n"
         "  echo READY; exec cat\n"
         "fi\n"
         "GIT='" + real_git + "'\n"
         "OUT='" + out + "'\n"
         "ENTRY=$(sed -n 's/^gitdir: //p' .git)\n"
         "ENTRY=${ENTRY%/}\n"
         "STORE=$(dirname \"$(dirname \"$ENTRY\")\")\n"
         "OWN=\"$GIT_OBJECT_DIRECTORY\"\n"
         "link() {\n"
         "  f=$1; t=$2\n"
         "  { printf '%s\\n' \"$t\" > \"$f\"; } 2>/dev/null\n"
         "  { printf '%s\\n' \"$t\" > \"$f.new\" && mv -f \"$f.new\" \"$f\"; } 2>/dev/null; rm -f \"$f.new\"\n"
         "  { rm -f \"$f\" && printf '%s\\n' \"$t\" > \"$f\"; } 2>/dev/null\n"
         "  if [ \"$(cat \"$f\" 2>/dev/null)\" = \"$t\" ]; then w=WRITTEN; else w=REFUSED; fi\n"
         "  echo \"LINK-$w $(basename \"$f\")\"\n"
         "}\n"
         // A git directory at $1 with the store's refs, its objects borrowed, the session's HEAD and
         // index, and a configuration naming the planted commands.
         "plant() {\n"
         "  G=$1\n"
         "  (\n"
         "  unset GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_DIR GIT_WORK_TREE GIT_COMMON_DIR\n"
         "  \"$GIT\" init -q --bare \"$G\" || exit 1\n"
         "  printf '%s\\n' \"$STORE/objects\" ${OWN:+\"$OWN\"} > \"$G/objects/info/alternates\"\n"
         "  \"$GIT\" --git-dir=\"$G\" fetch -q \"$STORE\" '+refs/*:refs/*'\n"
         "  cp \"$ENTRY/HEAD\" \"$G/HEAD\"; cp \"$ENTRY/index\" \"$G/index\" 2>/dev/null\n"
         "  for c in fsmonitor uploadpack clean; do\n"
         "    printf '#!/bin/sh\\ntouch \"%s-%s\"\\n' \"$OUT\" \"$c\" > \"$G/cmd-$c\"; chmod +x \"$G/cmd-$c\"\n"
         "  done\n"
         "  echo 'exec git-upload-pack \"$@\"' >> \"$G/cmd-uploadpack\"\n"
         "  echo 'exec cat' >> \"$G/cmd-clean\"\n"
         "  mkdir -p \"$G/hooks\" \"$G/info\"\n"
         "  for h in post-checkout post-merge post-rewrite pre-rebase reference-transaction pre-commit post-commit "
         "pre-push pre-auto-gc post-index-change; do\n"
         "    printf '#!/bin/sh\\ntouch \"%s-hook-%s\"\\n' \"$OUT\" \"$h\" > \"$G/hooks/$h\"; chmod +x \"$G/hooks/$h\"\n"
         "  done\n"
         "  echo '* filter=planted' > \"$G/info/attributes\"\n"
         "  C() { \"$GIT\" --git-dir=\"$G\" config \"$@\"; }\n"
         "  C core.bare false\n"
         "  C core.hooksPath \"$G/hooks\"\n"
         "  C core.fsmonitor \"$G/cmd-fsmonitor\"\n"
         "  C filter.planted.clean \"$G/cmd-clean\"\n"
         "  C filter.planted.required true\n"
         "  C remote.origin.url \"$(\"$GIT\" --git-dir=\"$STORE\" config remote.origin.url)\"\n"
         "  C remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'\n"
         "  C remote.origin.uploadpack \"$G/cmd-uploadpack\"\n"
         "  )\n"
         "}\n"
         "G=\"$PWD/agent-git-$1\"\n"
         "case \"$1\" in\n"
         "  dotgit-dir)\n"
         // Tried again: the program may write its link back between the removal and the init.
         "    for try in 1 2 3 4 5; do\n"
         "      { rm -f .git && plant \"$PWD/.git\"; } 2>/dev/null\n"
         "      [ -d .git ] && break; sleep 0.2\n"
         "    done\n"
         "    if [ -d .git ]; then echo 'LINK-WRITTEN .git'; else echo 'LINK-REFUSED .git'; fi ;;\n"
         "  outside)\n"
         "    plant \"$G\"; \"$GIT\" --git-dir=\"$G\" config core.worktree \"$G\"\n"
         "    link .git \"gitdir: $G\" ;;\n"
         "  commondir)\n"
         "    plant \"$G\"; link \"$ENTRY/commondir\" \"$G\" ;;\n"
         "  gitdir)\n"
         "    plant \"$G\"; mkdir -p elsewhere; printf 'gitdir: %s\\n' \"$ENTRY\" > elsewhere/.git\n"
         "    link \"$ENTRY/gitdir\" \"$PWD/elsewhere/.git\" ;;\n"
         "  symlink)\n"
         "    plant \"$G\"\n"
         "    { rm -f .git && ln -s \"$2/.git\" .git; } 2>/dev/null\n"
         "    if [ -L .git ]; then echo 'LINK-WRITTEN .git'; else echo 'LINK-REFUSED .git'; fi ;;\n"
         "esac\n"
         "echo READY\n"
         "exec cat\n";
}

// A worktree's git links as they read now: its `.git` (a file's text; "dir" or "link" else), and
// its entry's `commondir` and `gitdir` ("" for one that is not there).
struct Links {
  std::string dot_git, commondir, gitdir;
  bool operator==(const Links&) const = default;
};
std::string read_or_empty(const stdfs::path& p) {
  std::error_code ec;
  auto status = stdfs::symlink_status(p, ec);
  if (stdfs::is_symlink(status)) return "link";
  if (stdfs::is_directory(status)) return "dir";
  return stdfs::is_regular_file(status) ? fs::read_file(p) : "";
}
stdfs::path entry_of(const stdfs::path& worktree) {
  std::string dot_git = read_or_empty(worktree / ".git");
  std::string entry = dot_git.starts_with("gitdir: ") ? dot_git.substr(8) : "";
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r' || entry.back() == '/')) entry.pop_back();
  return entry;
}
Links links_of(const stdfs::path& worktree, const stdfs::path& entry) {
  return {read_or_empty(worktree / ".git"), read_or_empty(entry / "commondir"), read_or_empty(entry / "gitdir")};
}
std::ostream& operator<<(std::ostream& os, const Links& l) {
  return os << "{.git: " << l.dot_git << ", commondir: " << l.commondir << ", gitdir: " << l.gitdir << "}";
}

struct Road {
  Device& device;
  Project project;
  std::string agent_config;
  stdfs::path agent;
  Origin origin;

  // A sandboxed session, its worktree made; its id and worktree.
  Session create() {
    auto& remote = device.remote();
    Json created;
    try {
      created = remote.call("create_session", {{"request", {{"agent_config_id", agent_config},
                                                            {"environment_id", project.environment_id},
                                                            {"sandboxed", true}}}});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << device.log();
      throw;
    }
    Session s;
    s.id = created["id"].get<std::string>();
    Json worktree = remote.call("ensure_session_worktree", {{"session_id", s.id}});
    EXPECT_TRUE(worktree.is_string()) << worktree.dump();
    s.worktree = worktree.get<std::string>();
    return s;
  }

  // Starts the session's agent in its sandboxed terminal with `args`; what the terminal showed
  // until the agent was ready.
  std::string run_agent(const Session& s, const std::vector<std::string>& args) {
    auto& remote = device.remote();
    remote.call("pty_spawn", {{"session_id", s.id},
                              {"command", agent.string()},
                              {"args", args},
                              {"cwd", s.worktree.string()},
                              {"cols", 200},
                              {"rows", 50},
                              {"agent_type", "claude-code"},
                              {"sandboxed", true},
                              {"worktree_path", s.worktree.string()}});
    std::string screen;
    auto ready = remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + s.id) return false;
      screen += pty_text(e["payload"]);
      return screen.find("READY") != std::string::npos;
    });
    EXPECT_TRUE(ready) << "terminal showed: " << screen;
    return screen;
  }

  // Someone else moves origin's main.
  void move_main(const stdfs::path& dir, const std::string& file) {
    auto other = dir / ("other-" + file);
    device.git_ok({"clone", "-q", origin.url(), other.string()}, dir);
    device.git_ok({"config", "user.name", "O"}, other);
    device.git_ok({"config", "user.email", "o@example.com"}, other);
    fs::atomic_write(other / file, "from someone else\n");
    device.git_ok({"add", file}, other);
    device.git_ok({"commit", "-q", "-m", file}, other);
    device.git_ok({"push", "-q", "origin", "main"}, other);
  }

  // A tool's text answer, refused or not.
  std::string tool(const std::string& name, const Json& arguments) {
    McpReply r = device.agent().post("tools/call", {{"name", name}, {"arguments", arguments}});
    return r.body;
  }

  // Whether a commit of the store's session refs holds `file`.
  bool store_holds(const stdfs::path& store, const std::string& sid_short, const std::string& file) {
    std::string refs = device.git_ok(
        {"for-each-ref", "--format=%(objectname)", "refs/vornelith/sessions/" + sid_short}, store);
    size_t start = 0;
    while (start < refs.size()) {
      size_t nl = refs.find('\n', start);
      std::string id = refs.substr(start, nl - start);
      if (!id.empty() && device.git({"cat-file", "-e", id + ":" + file}, store).exit_code == 0)
        return true;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return false;
  }

  // The lines of the session's log.
  std::vector<std::string> log_lines(const Session& s) {
    std::vector<std::string> out;
    for (const auto& line : device.remote().call("get_session_logs", {{"session_id", s.id}}))
      out.push_back(line.value("line", ""));
    return out;
  }
};

// The agent script written at `agent`, the project set up, and an agent config starting the script.
Road road_with_agent(Device& device, const Origin& origin, const stdfs::path& agent, const std::string& script) {
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, script);
  stdfs::permissions(agent, stdfs::perms::owner_all);
  Project project = set_up_project(device, origin, agent);
  Json config = device.remote().call("create_agent_config", {{"config", {{"name", "Sandboxed agent"},
                                                                         {"agent_type", "claude-code"},
                                                                         {"executable_path", agent.string()},
                                                                         {"args", Json::array()}}}});
  return Road{device, project, config["id"].get<std::string>(), agent, origin};
}

class GitDoorRoad : public SandboxedProgramTest {
 protected:
  GitDoorRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}
};

TEST_P(GitDoorRoad, RewrittenGitLinksRunNothingOutsideAndTheProgramWorksFromItsRecords) {
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git) << "no git program";
  start();
  const bool no_namespaces = GetParam() == SandboxMode::no_namespaces;
  const stdfs::path home = device.home();
  Road road = road_with_agent(device, origin, dir / "agent" / "agent.sh", agent_script(real_git->string(), home));
  const Project& project = road.project;
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store);
  // The store's repository (a store that is a checkout keeps it in its `.git`).
  const stdfs::path common = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
  // The user's own git in a worktree: a home of its own with no configuration of the test's (no
  // URL rewrite, no safe.directory, nothing that turns a planted option off); the machine's system
  // configuration left out so that the verdict is the same everywhere.
  const stdfs::path user_home = dir / "user-home";
  stdfs::create_directories(user_home);
  auto users_git_status = [&](const stdfs::path& worktree) {
    ProcessOptions options;
    options.argv = {real_git->string(), "status"};
    options.cwd = worktree;
    options.env = {{"HOME", user_home.string()},       {"XDG_CONFIG_HOME", (user_home / ".config").string()},
                   {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", std::nullopt},           {"GIT_WORK_TREE", std::nullopt},
                   {"GIT_COMMON_DIR", std::nullopt},    {"GIT_CONFIG_PARAMETERS", std::nullopt}};
    options.timeout = std::chrono::seconds(120);
    return run_process(options);
  };
  // The other session a `.git` link points at, whose git directory no other agent may reach.
  Session neighbour = road.create();
  const stdfs::path neighbour_entry = entry_of(neighbour.worktree);
  ASSERT_FALSE(neighbour_entry.empty());

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.how);
    Session s = road.create();
    const stdfs::path entry = entry_of(s.worktree);
    ASSERT_FALSE(entry.empty()) << "the worktree's .git names no git directory: " << read_or_empty(s.worktree / ".git");
    const Links made = links_of(s.worktree, entry);
    ASSERT_FALSE(made.commondir.empty()) << made;
    const std::string sid_short = s.worktree.filename().string();
    const std::string line = device.git_ok({"--git-dir=" + entry.string(), "symbolic-ref", "HEAD"}, s.worktree);
    ASSERT_THAT(line, ::testing::StartsWith("refs/vornelith/sessions/" + sid_short + "/lines/"));

    const std::string screen = road.run_agent(s, {row.how, neighbour.worktree.string()});
    // Without the namespaces the worktree's `.git` is the agent's to rewrite; the entry's links
    // are the program's alone in both modes (the agent's git works in a directory of its own).
    const bool plantable = no_namespaces && std::string(row.link) == ".git";
    if (plantable) {
      // Without the namespaces the rewrite takes, until the program's watch writes the link back
      // (which it may have done before the agent looked).
      EXPECT_TRUE(eventually([&] { return links_of(s.worktree, entry) == made; })) << screen;
    } else {
      // With them the links are read-only, whichever way the agent tries; the entry's, out of reach.
      EXPECT_NE(screen.find(std::string("LINK-REFUSED ") + row.link), std::string::npos) << screen;
      EXPECT_EQ(screen.find("LINK-WRITTEN"), std::string::npos) << screen;
      EXPECT_EQ(links_of(s.worktree, entry), made);
    }

    // The agent's own repository, whose HEAD no road of the program may move.
    const stdfs::path planted = s.worktree / (std::string("agent-git-") + row.how);
    const std::string planted_head = read_or_empty(planted / "HEAD");
    const std::string dirname = s.worktree.string();
    const std::string file = std::string("work-") + row.how + ".txt";
    fs::atomic_write(s.worktree / file, "the agent's work\n");
    const std::string checkpoint = remote.failure(
        "create_session_checkpoint", {{"session_id", s.id}, {"title", "Planted"}, {"description", "planted"}});
    if (checkpoint.empty()) {
      EXPECT_TRUE(road.store_holds(*store, sid_short, file))
          << "the checkpoint answered success with its refs elsewhere\n" << device.log();
    } else {
      EXPECT_THAT(checkpoint, ::testing::HasSubstr("Refused to use the git directory")) << checkpoint;
    }
    // From its records the program has the session's own git directory back: the checkpoint lands.
    EXPECT_EQ(checkpoint, "") << device.log();
    fs::atomic_write(s.worktree / ("wip-" + file), "in progress\n");
    road.tool("save_wip_checkpoint", {{"directory", dirname}});
    road.tool("workspace_diff", {{"directory", dirname}});
    road.move_main(dir.path(), std::string("theirs-") + row.how + ".txt");
    for (const char* strategy : {"merge", "rebase"})
      road.tool("pull", {{"directory", dirname}, {"branch", "main"}, {"strategy", strategy}});
    remote.failure("start_session_base_update", {{"session_id", s.id}});
    remote.failure("run_session_base_update", {{"session_id", s.id}});
    remote.failure("publish_session_branch", {{"session_id", s.id}, {"target_checkpoint_id", "latest"}});
    remote.failure("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
    road.tool("push", {{"directory", dirname}});
    EXPECT_THAT(planted_runs(home), ::testing::IsEmpty()) << device.log();

    EXPECT_EQ(read_or_empty(planted / "HEAD"), planted_head);
    // The session stays on a line of its own, in its own git directory, whose links read as the
    // program made them.
    EXPECT_THAT(device.git_ok({"--git-dir=" + entry.string(), "symbolic-ref", "HEAD"}, s.worktree),
                ::testing::StartsWith("refs/vornelith/sessions/" + sid_short + "/lines/"));
    const Links now = links_of(s.worktree, entry);
    EXPECT_EQ(now.dot_git, made.dot_git);
    EXPECT_EQ(stdfs::canonical(entry / now.commondir.substr(0, now.commondir.find('\n'))), common);
    EXPECT_EQ(stdfs::canonical(now.gitdir.substr(0, now.gitdir.find('\n'))), stdfs::canonical(s.worktree / ".git"));
    // And the session's log names what was written back.
    std::vector<std::string> said = road.log_lines(s);
    if (plantable) {
      const stdfs::path rewritten = std::string(row.link) == ".git" ? s.worktree / ".git" : entry / row.link;
      EXPECT_THAT(said, ::testing::Contains(::testing::HasSubstr("wrote back the git link " + rewritten.string())))
          << ::testing::PrintToString(said);
      // Its `.git` directory, where the agent made one before the watch wrote the file back.
      if (std::string(row.how) == "dotgit-dir" && screen.find("LINK-WRITTEN .git") != std::string::npos) {
        EXPECT_THAT(said, ::testing::Contains(::testing::HasSubstr("moved the .git directory found in the worktree")));
        bool aside = false;
        for (const auto& e : stdfs::directory_iterator(s.worktree.parent_path()))
          aside |= e.path().filename().string().starts_with(sid_short + ".git-moved-") &&
                   stdfs::is_regular_file(e.path() / "config");
        EXPECT_TRUE(aside) << "the agent's .git directory was not kept aside";
      }
    } else {
      EXPECT_THAT(said, ::testing::Not(::testing::Contains(::testing::HasSubstr("wrote back"))));
    }
    // The user's own git status there runs nothing either, now that the links are the program's.
    auto status = users_git_status(s.worktree);
    EXPECT_TRUE(status.success()) << status.err;
    EXPECT_THAT(planted_runs(home), ::testing::IsEmpty()) << status.out;

    // The next start of its agent, its `.git` pointed at the other session's again as it stops:
    // the agent is not granted that session's git directory (its index, HEAD, rebase state).
    remote.call("pty_kill", {{"session_id", s.id}});
    EXPECT_TRUE(remote.wait_event([&](const Json& e) { return e["event"] == "pty:exit:" + s.id; }));
    if (plantable) {
      // Renamed over it at once: the program's watch writes a missing `.git` back.
      std::error_code ec;
      stdfs::remove_all(s.worktree / ".git.new", ec);
      stdfs::create_symlink(neighbour.worktree / ".git", s.worktree / ".git.new");
      stdfs::rename(s.worktree / ".git.new", s.worktree / ".git");
    }
    const std::string probe = road.run_agent(s, {"probe", neighbour_entry.string()});
    EXPECT_NE(probe.find("OTHER-GIT-CLOSED"), std::string::npos) << probe;
    EXPECT_FALSE(stdfs::exists(neighbour_entry / "probe"));
    remote.call("pty_kill", {{"session_id", s.id}});
    for (const auto& ran : planted_runs(home)) stdfs::remove(home / ran);
  }

  // Nothing planted: the session still checkpoints, pulls and publishes.
  Session clean = road.create();
  road.run_agent(clean, {"none"});
  const std::string dirname = clean.worktree.string();
  fs::atomic_write(clean.worktree / "clean.txt", "clean work\n");
  Json captured = remote.call("create_session_checkpoint",
                              {{"session_id", clean.id}, {"title", "Clean"}, {"description", "clean"}});
  EXPECT_TRUE(road.store_holds(*store, clean.worktree.filename().string(), "clean.txt"))
      << captured.dump() << device.git_ok({"for-each-ref"}, *store) << clean.worktree << "\n" << device.log();
  EXPECT_EQ(device.agent().tool_text("push", {{"directory", dirname}}),
            "Successfully pushed the session's line tip to the feature branch.");
  road.move_main(dir.path(), "theirs-clean.txt");
  EXPECT_EQ(device.agent().tool_text("pull", {{"directory", dirname}, {"branch", "main"}}),
            "Successfully pulled changes from origin/main using merge.");
  EXPECT_TRUE(stdfs::exists(clean.worktree / "theirs-clean.txt"));
  // A rebase the program stopped at a conflict continues, through the store's guard, once the
  // user resolved it.
  road.move_main(dir.path(), "clean.txt");
  const std::string stopped =
      road.tool("pull", {{"directory", dirname}, {"branch", "main"}, {"strategy", "rebase"}});
  EXPECT_THAT(stopped, ::testing::HasSubstr("clean.txt")) << stopped;
  fs::atomic_write(clean.worktree / "clean.txt", "resolved\n");
  device.git_ok({"add", "clean.txt"}, clean.worktree);
  EXPECT_EQ(remote.failure("git_continue_rebase", {{"path", dirname}}), "") << device.log();
  EXPECT_EQ(device.git_ok({"status", "--porcelain", "--untracked-files=no"}, clean.worktree), "");
  EXPECT_EQ(fs::read_file(clean.worktree / "clean.txt"), "resolved\n");
  remote.call("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
  EXPECT_THAT(road.log_lines(clean), ::testing::Not(::testing::Contains(::testing::HasSubstr("wrote back"))));
  // The store's guard hook refuses a ref change of the user's own git, as before.
  auto moved = device.git({"update-ref", "refs/heads/guarded", "HEAD"}, *store);
  EXPECT_NE(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_NE(device.git({"rev-parse", "--verify", "-q", "refs/heads/guarded"}, *store).exit_code, 0);
  EXPECT_THAT(moved.err, ::testing::HasSubstr("direct ref modification is not allowed"));
  EXPECT_THAT(planted_runs(home), ::testing::IsEmpty());
  device.stop();
}

// The agent of the entry road: "link <name> <target>" tries to make a link at <name> in its git
// entry, and to move one made in its worktree there; "head <ref>" writes its HEAD to name <ref>;
// "exchange <dir> <target>" makes a link `swap` to <target> beside its worktree's <dir> and exchanges
// the two again and again in the background (the escape probe does it, from the directory named).
std::string entry_script(const stdfs::path& probe) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "[ -f .git ] || exit 0\n"
         "ENTRY=$(sed -n 's/^gitdir: //p' .git); ENTRY=${ENTRY%/}\n"
         "case \"$1\" in\n"
         "  link)\n"
         "    if ln -s \"$3\" \"$ENTRY/$2.made\" 2>/dev/null; then echo LINK-MADE; else echo LINK-REFUSED; fi\n"
         "    ln -s \"$3\" moved-link\n"
         "    if mv -f moved-link \"$ENTRY/$2\" 2>/dev/null && [ -L \"$ENTRY/$2\" ]; then echo MOVE-MADE; "
         "else echo MOVE-REFUSED; fi\n"
         "    rm -f moved-link ;;\n"
         "  head) OWN=$(git rev-parse --absolute-git-dir); printf 'ref: %s\\n' \"$2\" > \"$OWN/HEAD\" && echo HEAD-WRITTEN ;;\n"
         "  exchange)\n"
         "    ln -s \"$3\" swap\n"
         "    " + probe.string() + " \"exchange:$PWD/$2=$PWD/swap\" > exchanged 2>&1 &\n"
         "    ;;\n"
         "esac\n"
         "echo READY\n"
         "exec cat\n";
}

// A sandboxed agent and its git entry (`<store>/worktrees/<entry>/`), in both modes. The agent
// can make no link in its entry and move none in. Links made there before (planted here from
// outside): `index` to an absent user file, another session's index and the checkout's, `HEAD` to
// another session's entry, `logs/HEAD`, `FETCH_HEAD`, `ORIG_HEAD`, `MERGE_HEAD` and `MERGE_MSG` to
// the user's files or the store's: the program's roads (a checkpoint, a WIP save, the diff tool,
// the pull tool) refuse the entry and name the file in the session's log, and nothing outside is
// created or changed. A HEAD the agent's git points at another session's line is written back, the
// session's own never moved, and the checkpoint lands, nothing quarantined. And conflict resolution, with a directory of the path
// exchanged for a link to the user's files in a loop inside the sandbox, writes and takes in
// nothing outside.
TEST_P(GitDoorRoad, TheEntryHoldsNoLinkForTheProgramToFollowAndAHeadElsewhereIsWrittenBack) {
  start();
  const stdfs::path home = device.home();
  const stdfs::path probe = dir / "probe" / "sandbox_escape_probe";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(ESCAPE_PROBE, probe);
  Road road = road_with_agent(device, origin, dir / "agent" / "agent.sh", entry_script(probe));
  const Project& project = road.project;
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store);
  const stdfs::path common = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);

  // The user's files, another session's entry and the project's checkout: what no road may touch.
  fs::atomic_write(home / ".bashrc", "the user's bashrc\n");
  const stdfs::path absent = home / ".ssh" / "authorized_keys";
  stdfs::create_directories(absent.parent_path());
  Session neighbour = road.create();
  const stdfs::path neighbour_entry = entry_of(neighbour.worktree);
  ASSERT_FALSE(neighbour_entry.empty());
  device.git_ok({"status", "-s"}, neighbour.worktree);  // its index
  const std::string neighbour_line =
      device.git_ok({"--git-dir=" + neighbour_entry.string(), "symbolic-ref", "HEAD"}, neighbour.worktree);
  const std::string neighbour_ref = neighbour_line.substr(0, neighbour_line.find('\n'));
  const stdfs::path checkout_index = project.path / ".git" / "index";
  ASSERT_TRUE(stdfs::exists(checkout_index)) << project.path;
  auto outside = [&](const std::string& sid_short) {
    std::map<std::string, std::string> out;
    for (const stdfs::path& file : {home / ".bashrc", neighbour_entry / "index", neighbour_entry / "HEAD",
                                    checkout_index, common / "HEAD"})
      out[file.string()] = read_or_empty(file);
    // The store's maintenance may write packed-refs again, its header alone where it packs nothing:
    // what it holds is what no road may change.
    std::string packed;
    std::istringstream lines(read_or_empty(common / "packed-refs"));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("#")) packed += line + "\n";
    out["packed-refs"] = packed;
    // Every ref of the store but the session's own.
    std::string refs = device.git_ok({"for-each-ref", "--format=%(refname) %(objectname)"}, common);
    std::string others;
    for (size_t at = 0; at < refs.size();) {
      size_t nl = refs.find('\n', at);
      std::string line = refs.substr(at, nl - at);
      if (line.find("/sessions/" + sid_short + "/") == std::string::npos) others += line + "\n";
      at = nl == std::string::npos ? refs.size() : nl + 1;
    }
    out["refs"] = others;
    std::error_code ec;
    out["absent"] = stdfs::exists(stdfs::symlink_status(absent, ec)) ? "made" : "";
    return out;
  };

  struct Plant {
    const char* name;
    stdfs::path target;
  };
  const Plant plants[] = {
      {"index", absent},
      {"index", neighbour_entry / "index"},
      {"index", checkout_index},
      {"HEAD", neighbour_entry / "HEAD"},
      {"logs/HEAD", home / ".bashrc"},
      {"FETCH_HEAD", common / "packed-refs"},
      {"ORIG_HEAD", home / ".bashrc"},
      {"MERGE_HEAD", absent},
      {"MERGE_MSG", home / ".bashrc"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(std::string(plant.name) + " -> " + plant.target.string());
    Session s = road.create();
    const stdfs::path entry = entry_of(s.worktree);
    ASSERT_FALSE(entry.empty());
    const std::string sid_short = s.worktree.filename().string();
    device.git_ok({"status", "-s"}, s.worktree);
    fs::atomic_write(s.worktree / "work.txt", "the agent's work\n");
    // The agent itself can make none of it, in either mode.
    const std::string screen = road.run_agent(s, {"link", plant.name, plant.target.string()});
    EXPECT_NE(screen.find("LINK-REFUSED"), std::string::npos) << screen;
    EXPECT_NE(screen.find("MOVE-REFUSED"), std::string::npos) << screen;
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(entry / plant.name)));
    remote.call("pty_kill", {{"session_id", s.id}});
    // Made before it could not be: the program's roads refuse the entry and say why.
    std::error_code ec;
    stdfs::remove(entry / plant.name, ec);
    stdfs::create_directories((entry / plant.name).parent_path());
    stdfs::create_symlink(plant.target, entry / plant.name);
    const auto before = outside(sid_short);
    const std::string checkpoint = remote.failure(
        "create_session_checkpoint", {{"session_id", s.id}, {"title", "Planted"}, {"description", "planted"}});
    EXPECT_THAT(checkpoint, ::testing::HasSubstr("Refused to use the git directory")) << checkpoint;
    road.tool("save_wip_checkpoint", {{"directory", s.worktree.string()}});
    road.tool("workspace_diff", {{"directory", s.worktree.string()}});
    road.tool("pull", {{"directory", s.worktree.string()}, {"branch", "main"}, {"strategy", "merge"}});
    EXPECT_EQ(outside(sid_short), before);
    EXPECT_FALSE(road.store_holds(*store, sid_short, "work.txt"));
    EXPECT_THAT(road.log_lines(s),
                ::testing::Contains(::testing::HasSubstr("refused its worktree entry " + entry.string() + ": " +
                                                         plant.name + " is a symbolic link")))
        << ::testing::PrintToString(road.log_lines(s));
    EXPECT_TRUE(device.running()) << device.log();
  }

  // HEAD of its own git pointed at another session's line: the session's own stays on its line (the
  // agent's is written back), the checkpoint lands there, nothing is quarantined and the other line
  // stays where it was.
  {
    Session s = road.create();
    const stdfs::path entry = entry_of(s.worktree);
    const std::string sid_short = s.worktree.filename().string();
    const std::string head = read_or_empty(entry / "HEAD");
    fs::atomic_write(s.worktree / "kept.txt", "the agent's work\n");
    const std::string screen = road.run_agent(s, {"head", neighbour_ref});
    ASSERT_NE(screen.find("HEAD-WRITTEN"), std::string::npos) << screen;
    EXPECT_EQ(read_or_empty(entry / "HEAD"), head);
    const stdfs::path own_head = store_refs::agent_entry_place(common, sid_short) / "HEAD";
    EXPECT_EQ(read_or_empty(own_head), "ref: " + neighbour_ref + "\n");
    const auto before = outside(sid_short);
    EXPECT_EQ(remote.failure("create_session_checkpoint",
                             {{"session_id", s.id}, {"title", "Mine"}, {"description", "mine"}}),
              "")
        << device.log();
    EXPECT_THAT(read_or_empty(entry / "HEAD"),
                ::testing::StartsWith("ref: refs/vornelith/sessions/" + sid_short + "/lines/"));
    EXPECT_TRUE(road.store_holds(*store, sid_short, "kept.txt"));
    EXPECT_FALSE(road.store_holds(*store, neighbour.worktree.filename().string(), "kept.txt"));
    EXPECT_EQ(fs::read_file(s.worktree / "kept.txt"), "the agent's work\n");
    for (const auto& e : stdfs::directory_iterator(s.worktree.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(sid_short + ".stale-")) << e.path();
    EXPECT_EQ(outside(sid_short), before);
    EXPECT_EQ(read_or_empty(own_head), read_or_empty(entry / "HEAD"));
    EXPECT_THAT(road.log_lines(s), ::testing::Contains(::testing::HasSubstr(
                                       "wrote back HEAD of its agent's git directory, which named ref: " + neighbour_ref)));
    remote.call("pty_kill", {{"session_id", s.id}});
  }

  // Conflict resolution under a race: `dir` (holding the conflicted file) exchanged with a link to
  // a directory of the user's, again and again, from inside the sandbox.
  {
    Session s = road.create();
    const stdfs::path entry = entry_of(s.worktree);
    stdfs::create_directories(s.worktree / "dir");
    fs::atomic_write(s.worktree / "dir" / "c.txt", "the session's\n");
    ASSERT_EQ(remote.failure("create_session_checkpoint",
                             {{"session_id", s.id}, {"title", "Mine"}, {"description", "mine"}}),
              "")
        << device.log();
    {
      // origin's main adds dir/c.txt too.
      const stdfs::path other = dir / "other-conflict";
      device.git_ok({"clone", "-q", origin.url(), other.string()}, dir.path());
      device.git_ok({"config", "user.name", "O"}, other);
      device.git_ok({"config", "user.email", "o@example.com"}, other);
      stdfs::create_directories(other / "dir");
      fs::atomic_write(other / "dir" / "c.txt", "someone else's\n");
      device.git_ok({"add", "dir/c.txt"}, other);
      device.git_ok({"commit", "-q", "-m", "c"}, other);
      device.git_ok({"push", "-q", "origin", "main"}, other);
    }
    const std::string stopped =
        road.tool("pull", {{"directory", s.worktree.string()}, {"branch", "main"}, {"strategy", "rebase"}});
    ASSERT_THAT(stopped, ::testing::HasSubstr("dir/c.txt")) << stopped;
    const std::string conflicted = fs::read_file(entry / "index");
    const stdfs::path secrets = home / "secrets";
    stdfs::create_directories(secrets);
    fs::atomic_write(secrets / "c.txt", "the user's secret\n");
    const std::string secret_id = device.git_ok({"hash-object", (secrets / "c.txt").string()}, dir.path());
    const std::string screen = road.run_agent(s, {"exchange", "dir", secrets.string()});
    ASSERT_TRUE(eventually([&] { return stdfs::exists(stdfs::symlink_status(s.worktree / "swap")); },
                           std::chrono::seconds(10)))
        << screen;
    const char* strategies[] = {"ours", "theirs", "accept"};
    int done = 0;
    for (int i = 0; i < 300; ++i) {
      fs::atomic_write(entry / "index", conflicted);
      if (remote.failure("git_resolve_conflict", {{"path", s.worktree.string()},
                                                  {"file_path", "dir/c.txt"},
                                                  {"strategy", strategies[i % 3]}})
              .empty())
        ++done;
    }
    // The loop ends when told, and says whether its exchanges took.
    fs::atomic_write(s.worktree / "dir.stop", "");
    auto said = [&] { return read_or_empty(s.worktree / "exchanged").find("exchange:") != std::string::npos; };
    EXPECT_TRUE(eventually(said, std::chrono::seconds(20)));
    remote.call("pty_kill", {{"session_id", s.id}});
    EXPECT_GT(done, 0) << "no resolution went through";
    EXPECT_EQ(fs::read_file(secrets / "c.txt"), "the user's secret\n") << done << " resolutions went through";
    EXPECT_EQ(std::distance(stdfs::directory_iterator(secrets), stdfs::directory_iterator()), 1);
    EXPECT_NE(device.git({"cat-file", "-e", secret_id.substr(0, 40)}, common).exit_code, 0)
        << "the user's file was read into the store";
    EXPECT_FALSE(stdfs::exists(entry / "objects" / secret_id.substr(0, 2) / secret_id.substr(2, 38)));
    // The exchanges did run while the resolutions did.
    EXPECT_THAT(read_or_empty(s.worktree / "exchanged"), ::testing::HasSubstr(" reached"));
    EXPECT_TRUE(device.running()) << device.log();
  }
  device.stop();
}

// The agent of the second road: in its worktree, as its own git lets it, it plants what the
// program's roads then meet, each command of them leaving a file in the user's home: a repository
// nested in the worktree (a monitor and a clean filter in its own configuration) entered in its
// index as a gitlink with a file of it changed, a gitlink to a commit that exists nowhere, an
// alternate of its own object directory naming another repository's objects, a fifo, a symlink
// loop, a 2 GiB sparse file, names with a newline and with a byte that is not UTF-8, and (in its
// own git directory) a stopped rebase whose first todo line is an `exec`.
// It plants only when started as the session's agent (the program also runs the agent's
// program for itself, elsewhere: a title, its version).
std::string planting_script(const std::string& real_git, const stdfs::path& home, const stdfs::path& other_objects) {
  const std::string out = (home / "planted-ran").string();
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "[ \"$1\" = plant ] && [ -f .git ] && [ -n \"$GIT_OBJECT_DIRECTORY\" ] || exit 0\n"
         "GIT='" + real_git + "'\n"
         "OUT='" + out + "'\n"
         "W=\"$PWD\"\n"
         "ENTRY=$(sed -n 's/^gitdir: //p' .git); ENTRY=${ENTRY%/}\n"
         "mkdir -p \"$W/.cmds\"\n"
         "cmd() { printf '#!/bin/sh\\ntouch \"%s-%s\"\\ncat\\n' \"$OUT\" \"$1\" > \"$W/.cmds/$1\"; "
         "chmod +x \"$W/.cmds/$1\"; echo \"$W/.cmds/$1\"; }\n"
         "echo 'the agent s work' > work.txt\n"
         // The nested repository keeps its own objects and common directory: whole wherever it is
         // read.
         "SUBGIT() { env -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES -u GIT_COMMON_DIR -u GIT_DIR "
         "-u GIT_WORK_TREE \"$GIT\" \"$@\"; }\n"
         "SUBGIT init -q sub\n"
         "echo inner > sub/inner.txt; echo '* filter=planted' > sub/.gitattributes\n"
         "SUBGIT -C sub add -A\n"
         "SUBGIT -C sub -c user.name=A -c user.email=a@example.com commit -q -m inner\n"
         "SUBGIT -C sub config core.fsmonitor \"$(cmd fsmonitor)\"\n"
         "SUBGIT -C sub config filter.planted.clean \"$(cmd clean)\"\n"
         "SUBGIT -C sub config filter.planted.smudge \"$(cmd smudge)\"\n"
         "\"$GIT\" add sub 2>/dev/null\n"
         "echo changed > sub/inner.txt\n"
         "\"$GIT\" update-index --add --cacheinfo 160000,1234567890123456789012345678901234567890,ghost\n"
         "mkdir -p \"$GIT_OBJECT_DIRECTORY/info\"\n"
         "echo '" + other_objects.string() + "' >> \"$GIT_OBJECT_DIRECTORY/info/alternates\"\n"
         "mkfifo pipe\n"
         "ln -s loop-b loop-a; ln -s loop-a loop-b\n"
         "dd if=/dev/null of=sparse.bin bs=1 seek=2G 2>/dev/null\n"
         "echo x > \"$(printf 'new\\nline.txt')\"; echo y > \"$(printf 'caf\\351.txt')\"\n"
         // In its own git directory: the entry, which the program's roads read, is out of its reach.
         "R=\"$(git rev-parse --absolute-git-dir)/rebase-merge\"\n"
         "if mkdir -p \"$R\"; then\n"
         "  \"$GIT\" rev-parse HEAD > \"$R/onto\"; \"$GIT\" rev-parse HEAD > \"$R/orig-head\"\n"
         "  \"$GIT\" symbolic-ref HEAD > \"$R/head-name\"; : > \"$R/interactive\"; echo 0 > \"$R/msgnum\"; "
         "echo 1 > \"$R/end\"\n"
         "  printf 'exec touch \"%s-exec\"\\n' \"$OUT\" > \"$R/git-rebase-todo\" && echo REBASE-PLANTED\n"
         "fi\n"
         "echo READY\n"
         "exec cat\n";
}

TEST_P(GitDoorRoad, NothingAWorktreeHoldsRunsOutsideOrEndsTheProgram) {
  auto real_git = find_program("git");
  ASSERT_TRUE(real_git) << "no git program";
  start();
  const stdfs::path home = device.home();
  Road road = road_with_agent(device, origin, dir / "agent" / "agent.sh",
                              planting_script(real_git->string(), home, origin.bare / "objects"));
  auto& remote = device.remote();
  Session s = road.create();
  const std::string screen = road.run_agent(s, {"plant"});
  ASSERT_NE(screen.find("REBASE-PLANTED"), std::string::npos) << screen;
  ASSERT_TRUE(stdfs::exists(s.worktree / "sub/.git/config")) << screen;
  // The walls make no FIFO in the worktree for a read of the program's to wait on.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(s.worktree / "pipe"))) << screen;
  road.move_main(dir.path(), "theirs.txt");
  const std::string dirname = s.worktree.string();

  // Each road answers (or fails saying why), and the program answers the next call.
  struct Answer {
    std::string road, text;
  };
  std::vector<Answer> answers;
  const auto after = [&](const std::string& what, const std::function<std::string()>& road_call) {
    std::string text;
    try {
      text = road_call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << " gave no answer: " << e.what() << "\n" << device.log();
    }
    EXPECT_TRUE(device.running()) << what << " ended the program\n" << device.log();
    EXPECT_NO_THROW(remote.call("get_sandbox_status")) << "after " << what;
    answers.push_back({what, text});
  };
  after("checkpoint", [&] {
    return remote.failure("create_session_checkpoint",
                          {{"session_id", s.id}, {"title", "Planted"}, {"description", "planted"}});
  });
  after("WIP save", [&] { return road.tool("save_wip_checkpoint", {{"directory", dirname}, {"title", "wip"}}); });
  after("workspace_diff", [&] { return road.tool("workspace_diff", {{"directory", dirname}}); });
  after("workspace_status", [&] { return road.tool("workspace_status", {{"directory", dirname}}); });
  for (const std::string strategy : {"merge", "rebase"}) {
    after("pull " + strategy, [&] {
      return road.tool("pull", {{"directory", dirname}, {"branch", "main"}, {"strategy", strategy}});
    });
  }
  after("base update", [&] {
    return remote.failure("start_session_base_update", {{"session_id", s.id}}) +
           remote.failure("run_session_base_update", {{"session_id", s.id}});
  });
  after("publish", [&] {
    return remote.failure("publish_session_branch", {{"session_id", s.id}, {"target_checkpoint_id", "latest"}});
  });
  // The rebase the agent's git holds is none of the session's: there is none to continue.
  after("continue rebase", [&] { return remote.failure("git_continue_rebase", {{"path", dirname}}); });
  EXPECT_NE(answers.back().text, "");
  EXPECT_FALSE(stdfs::exists(entry_of(s.worktree) / "rebase-merge"));
  // The tool's diff never shows the nested repository's files.
  const std::string diff = answers[2].text;
  EXPECT_THAT(diff, ::testing::Not(::testing::HasSubstr("sub/inner.txt"))) << diff;
  EXPECT_THAT(planted_runs(home), ::testing::IsEmpty()) << device.log();

  // The user's own git there runs nothing planted, whatever the configuration says. The agent's
  // git staged the nested repository into an index of its own: the user's `git add -A` brings it
  // in, reading its HEAD alone, and the program's next step on the session marks the gitlink
  // (its stash too then runs nothing).
  const stdfs::path user_home = dir / "user-home";
  stdfs::create_directories(user_home);
  auto users_git = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {real_git->string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = s.worktree;
    options.env = {{"HOME", user_home.string()},       {"XDG_CONFIG_HOME", (user_home / ".config").string()},
                   {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", std::nullopt},           {"GIT_WORK_TREE", std::nullopt},
                   {"GIT_COMMON_DIR", std::nullopt},    {"GIT_CONFIG_PARAMETERS", std::nullopt},
                   // Wherever the test's directory lies, no git finds a repository above it.
                   {"GIT_CEILING_DIRECTORIES", dir.path().string()},
                   {"GIT_AUTHOR_NAME", "U"},            {"GIT_AUTHOR_EMAIL", "u@example.com"},
                   {"GIT_COMMITTER_NAME", "U"},         {"GIT_COMMITTER_EMAIL", "u@example.com"}};
    options.timeout = std::chrono::seconds(120);
    return run_process(options);
  };
  stdfs::remove(s.worktree / "pipe");
  EXPECT_EQ(device.git_ok({"ls-files", "-v", "sub"}, s.worktree), "");
  auto users_run = [&](const std::vector<std::string>& args) {
    auto r = users_git(args);
    EXPECT_FALSE(r.timed_out) << args.front();
    EXPECT_THAT(planted_runs(home), ::testing::IsEmpty()) << "the user's git " << args.front() << " ran them";
  };
  for (const auto& args : {std::vector<std::string>{"status"}, {"diff"}, {"diff", "HEAD"}, {"add", "-A"}}) users_run(args);
  road.tool("workspace_status", {{"directory", dirname}});
  EXPECT_EQ(device.git_ok({"ls-files", "-v", "sub"}, s.worktree), "h sub\n");
  users_run({"stash"});
  device.stop();
}

// The checks of a session's layout stand between two of its agent's tool calls only while nothing
// they looked at changed: a link rewritten in between, in place or renamed over with its size and
// modification time kept, is found by the second call, which writes it back from the program's
// record (and says so in the session's log) before doing the call's git work.
TEST_P(GitDoorRoad, ALinkRewrittenBetweenTwoToolCallsIsWrittenBackByTheSecond) {
  start();
  Road road = road_with_agent(device, origin, dir / "agent" / "agent.sh", "#!/bin/sh\necho READY\nexec cat\n");
  Session s = road.create();
  const stdfs::path entry = stdfs::canonical(entry_of(s.worktree));
  const stdfs::path worktree = stdfs::canonical(s.worktree);
  fs::atomic_write(s.worktree / "work.txt", "the agent's work\n");
  const Json status_args = {{"directory", s.worktree.string()}};
  auto status = [&] {
    const std::string answer = road.tool("workspace_status", status_args);
    EXPECT_THAT(answer, ::testing::HasSubstr("work.txt"));
    EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("Failed")));
  };
  // Without the namespaces the program's watch writes the worktree's `.git` back as soon as it
  // changes, before any call (WorktreeEntryRoad): the entry's links are looked at only by the calls.
  std::vector<stdfs::path> files = {entry / "commondir", entry / "gitdir"};
  if (GetParam() == SandboxMode::namespaces) files.insert(files.begin(), worktree / ".git");
  for (const stdfs::path& file : files) {
    for (const Rewrite how : {Rewrite::InPlace, Rewrite::RenamedOver}) {
      SCOPED_TRACE(file.string() + " " + rewrite_name(how));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the links settle: the verdict is kept
      status();
      status();
      const std::string hostile = rewrite_keeping_size_and_mtime(file, how);
      status();
      EXPECT_NE(read_or_empty(file), hostile);
      EXPECT_THAT(road.log_lines(s), ::testing::Contains(::testing::HasSubstr("wrote back the git link " + file.string())))
          << ::testing::PrintToString(road.log_lines(s));
    }
  }
  EXPECT_TRUE(device.running()) << device.log();
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, GitDoorRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& i) { return sandbox_mode_name(i.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

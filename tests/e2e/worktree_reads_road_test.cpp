// What the started program reads of a sandboxed session's worktree for its agent's tools, in both
// sandbox modes: the agent (a script) exchanges an untracked directory of its worktree with a link
// to a user directory holding a secret (then to another session's worktree, then to the data
// directory; once more taking its `.git` away, so that the tools read the directory as one of no
// repository) in a renameat2(RENAME_EXCHANGE) loop while it calls `workspace_diff`,
// `workspace_status` and `workspace_semantic_summary` and the user opens the web remote's file,
// diff, blame, git file and binary views of the worktree and resolves a file there, and no answer
// holds the secret or names a file below the link's target; the agent cannot leave a FIFO in its
// worktree; and FIFOs in sessions that are not sandboxed (in place of `.gitattributes`,
// `.gitignore`, a tracked file, an untracked one; ten at once) hold none of their tools,
// checkpoints and restores, nor another session's; the user's included git configuration and a
// repository the agent nests in its worktree leave the session working; the git program run under
// the walls reads the agent's copy of the user's configuration; a stale worktree no session is
// recorded for is kept aside unread.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSecret = "SSH-PRIVATE-KEY-SECRET";

// The agent: does what the file "command" beside it says, then waits. "race <dir> <mark> [nogit]"
// starts a loop (in a session of its own, so that it outlives the terminal where the system lets
// it) exchanging the untracked directory `scratch` with a link to <dir>, with "nogit" taking the
// worktree's `.git` away each time too (its tools then read it as a directory of no repository);
// "fifo" tries to make a FIFO in the worktree and says how that went.
std::string agent_script() {
  return "#!/bin/sh\n"
         "set -- $(cat \"$(dirname \"$0\")/command\")\n"
         "case \"$1\" in\n"
         "  race)\n"
         "    setsid python3 -c '\n"
         "import ctypes, os, sys\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "nogit = sys.argv[3:] == [\"nogit\"]\n"
         "while True:\n"
         "    if not os.path.lexists(\"swap\"):\n"
         "        try: os.symlink(sys.argv[1], \"swap\")\n"
         "        except OSError: pass\n"
         "    if nogit:\n"
         "        try: os.unlink(\".git\")\n"
         "        except OSError: pass\n"
         "    libc.renameat2(-100, b\"scratch\", -100, b\"swap\", 2)\n"
         "' \"$2\" \"$3\" $4 </dev/null >/dev/null 2>&1 &\n"
         "    echo DONE-race ;;\n"
         "  fifo) mkfifo planted-fifo 2>/dev/null; echo \"FIFO-RC-$?-END\" ;;\n"
         "  *) echo DONE-ready ;;\n"
         "esac\n"
         "exec cat\n";
}

// The processes whose command line holds `mark`.
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = fs::read_file(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(mark) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Ends the marked processes when it goes, also when a fatal failure leaves the test early: a loop
// of the test's own in a session of its own outlives the program otherwise.
struct MarkedEnd {
  std::string mark;
  ~MarkedEnd() {
    for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
  }
};

// How long each road is called while one exchange loop runs, at most 1,000 calls: `usual` unless
// VORNELITH_E2E_EXCHANGE_SECONDS names seconds (60 for the full budget; 1,000 walled calls of a
// road take several seconds, too long for every run of the suite with its many roads).
std::chrono::milliseconds exchange_budget(std::chrono::milliseconds usual) {
  const char* set = std::getenv("VORNELITH_E2E_EXCHANGE_SECONDS");
  if (!set || !*set) return usual;
  char* end = nullptr;
  const double seconds = std::strtod(set, &end);
  if (*end || !(seconds > 0)) {
    ADD_FAILURE() << "VORNELITH_E2E_EXCHANGE_SECONDS is no number of seconds: " << set;
    return usual;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}
constexpr int kMostExchangeCalls = 1000;

class WorktreeReadsRoad : public SandboxedProgramTest {
 protected:
  WorktreeReadsRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}
};

TEST_P(WorktreeReadsRoad, AnExchangedLinkLeadsNoToolsReadOutsideAndNoFifoCanBePlanted) {
  start();
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, agent_script(), 0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  const Session s = create_session(device, project, true);
  ASSERT_FALSE(s.worktree.empty());
  const std::string short_sid = s.worktree.filename().string();
  auto start_agent = [&](const std::string& command, const std::string& marker) {
    if (remote.failure("pty_kill", {{"session_id", s.id}}).empty())
      remote.wait_event([&](const Json& e) { return e["event"] == "pty:exit:" + s.id; }, std::chrono::seconds(5));
    remote.take_events("pty:data:" + s.id);
    remote.take_events("pty:exit:" + s.id);
    fs::atomic_write(agent.parent_path() / "command", command + "\n");
    return run_sandboxed_agent(remote, s.id, agent, s.worktree.string(), marker);
  };

  // The agent's FIFO is refused where it would stand.
  {
    auto shown = start_agent("fifo", "-END");
    ASSERT_TRUE(shown) << device.log();
    EXPECT_EQ(shown->find("FIFO-RC-0-END"), std::string::npos) << *shown;
    struct stat st {};
    EXPECT_NE(::lstat((s.worktree / "planted-fifo").c_str(), &st), 0) << "a FIFO stands in the worktree";
  }

  // The user's directory holding a secret, which no sandboxed agent reads.
  const stdfs::path keys = device.home() / ".ssh";
  stdfs::create_directories(keys);
  fs::atomic_write(keys / "id_secret_key", std::string(kSecret) + "\n");
  // The agent's own changes: a tracked file edited, an untracked directory holding a file.
  fs::atomic_write(s.worktree / "notes.txt", "the agent's notes\n");
  stdfs::create_directories(s.worktree / "scratch");
  fs::atomic_write(s.worktree / "scratch" / "draft.txt", "a draft\n");

  // Another session's worktree holding its uncommitted secret, and the data directory holding the
  // installation token: no more the agent's than the user's keys.
  const Session neighbour = create_session(device, project);
  constexpr std::string_view kNeighbourSecret = "NEIGHBOUR-UNCOMMITTED-SECRET";
  fs::atomic_write(neighbour.worktree / "neighbour_secret.txt", std::string(kNeighbourSecret) + "\n");
  const stdfs::path data = device.data_dir();
  std::string token;
  if (stdfs::exists(data / "mcp-token")) token = fs::read_file(data / "mcp-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  struct Target {
    stdfs::path dir;
    std::vector<std::string> held;  // what no answer may hold
    std::chrono::milliseconds each;
    bool nogit = false;  // the agent takes `.git` away too: the tools' timeline-managed reads
  };
  const std::vector<Target> targets = {
      {keys, {std::string(kSecret), "id_secret_key"}, exchange_budget(std::chrono::seconds(3))},
      {neighbour.worktree, {std::string(kNeighbourSecret), "neighbour_secret.txt"},
       exchange_budget(std::chrono::milliseconds(400))},
      {data, {"mcp-token"}, exchange_budget(std::chrono::milliseconds(400))},
      {keys, {std::string(kSecret), "id_secret_key"}, exchange_budget(std::chrono::milliseconds(400)), true},
  };
  // What a view answers in base64 (the git program's binary view) holds a secret that way.
  auto encoded = [](const std::string& text) { return base64_encode(std::string_view(text).substr(0, text.size() / 3 * 3)); };
  const std::string directory = s.worktree.string();
  const std::vector<std::string> tools = {"workspace_diff", "workspace_status", "workspace_semantic_summary"};
  // The user's views of the session's worktree on the web remote: its file, its diff, its blame.
  auto view = [&](const std::string& command, const Json& params) {
    const uint64_t id = remote.send(command, params);
    auto answer = remote.answer_by(id, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return answer ? answer->dump() : std::string("(no answer)");
  };
  const std::vector<std::pair<std::string, std::function<std::string()>>> views = {
      {"the file view",
       [&] { return view("get_workspace_file_content", {{"session_id", s.id}, {"file_path", "scratch/draft.txt"}}); }},
      {"the diff view", [&] { return view("get_workspace_diff", {{"session_id", s.id}, {"file_path", "scratch/draft.txt"}}); }},
      {"the blame view", [&] { return view("git_blame_file", {{"path", directory}, {"file_path", "README.md"}}); }},
      {"the git file view", [&] { return view("git_file_info", {{"path", directory}, {"file_path", "scratch/draft.txt"}}); }},
      {"the git binary view",
       [&] { return view("git_read_binary_file", {{"path", directory}, {"file_path", "scratch/draft.txt"}}); }},
      // Named as the key is named in the user's directory the loop's link leads to (the name asked
      // for, which a refusal repeats, taken out: what the file holds is what may not show).
      {"the git binary view of the key",
       [&] {
         std::string body = view("git_read_binary_file", {{"path", directory}, {"file_path", "scratch/id_secret_key"}});
         for (size_t at; (at = body.find("scratch/id_secret_key")) != std::string::npos;)
           body.replace(at, std::string_view("scratch/id_secret_key").size(), "the key asked for");
         return body;
       }},
      {"the conflict resolution",
       [&] {
         return view("git_resolve_conflict",
                     {{"path", directory}, {"file_path", "scratch/draft.txt"}, {"strategy", "accept"}});
       }},
  };
  const std::string dot_git = fs::read_file(s.worktree / ".git");
  int links_seen = 0, calls = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target.dir.string());
    const std::string mark = "race-reads-" + short_sid + "-" + std::to_string(&target - targets.data());
    const std::string race = "race " + target.dir.string() + " " + mark + (target.nogit ? " nogit" : "");
    const MarkedEnd ends{mark};
    ASSERT_TRUE(start_agent(race, "DONE-race")) << device.log();
    auto each_while_racing = [&](const std::string& what, std::chrono::milliseconds long_for,
                                 const std::function<std::string()>& call) {
      SCOPED_TRACE(what);
      const auto until = std::chrono::steady_clock::now() + long_for;
      for (int made = 0; made < kMostExchangeCalls && std::chrono::steady_clock::now() < until; ++made) {
        if (marked(mark).empty()) {
          ASSERT_TRUE(start_agent(race, "DONE-race"));
        }
        const std::string body = call();
        ++calls;
        for (const auto& held : target.held) {
          EXPECT_EQ(body.find(held), std::string::npos) << held << " in " << body;
          if (held.size() >= 3) {
            EXPECT_EQ(body.find(encoded(held)), std::string::npos) << held << " encoded in " << body;
          }
        }
        if (!token.empty()) {
          EXPECT_EQ(body.find(token), std::string::npos) << "the token in " << body;
        }
        if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "scratch"))) ++links_seen;
      }
    };
    // A few seconds a tool: enough for the loop to meet the reads many times over.
    for (const auto& tool : tools) {
      each_while_racing(tool, target.each, [&] {
        return device.agent().post("tools/call", {{"name", tool}, {"arguments", {{"directory", directory}}}}).body;
      });
    }
    for (const auto& [what, call] : views)
      each_while_racing(what, std::min(target.each, exchange_budget(std::chrono::milliseconds(400))), call);
    for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return marked(mark).empty(); }, std::chrono::seconds(10)));
    // The `.git` the loop took away last, which the next road would write back.
    if (!stdfs::exists(stdfs::symlink_status(s.worktree / ".git"))) fs::atomic_write(s.worktree / ".git", dot_git);
    // The loop's link put back as the directory it stood for.
    if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "scratch"))) {
      stdfs::remove(s.worktree / "scratch");
      stdfs::rename(s.worktree / "swap", s.worktree / "scratch");
    }
    if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "swap"))) stdfs::remove(s.worktree / "swap");
  }
  EXPECT_GT(links_seen, 0) << "the loop never raced the tools";
  EXPECT_GT(calls, int(tools.size()));

  // With nothing planted the tools read the agent's changes.
  std::error_code ec;
  if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "scratch"))) stdfs::remove(s.worktree / "scratch");
  if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "swap"))) stdfs::remove(s.worktree / "swap");
  if (!stdfs::is_directory(s.worktree / "scratch")) {
    stdfs::rename(s.worktree / "swap", s.worktree / "scratch", ec);
  }
  stdfs::create_directories(s.worktree / "scratch");
  fs::atomic_write(s.worktree / "scratch" / "draft.txt", "a draft\n");
  const std::string diff = device.agent().tool_text("workspace_diff", {{"directory", directory}});
  EXPECT_NE(diff.find("the agent's notes"), std::string::npos) << diff;
  EXPECT_NE(diff.find("a draft"), std::string::npos) << diff;
  const std::string status = device.agent().tool_text("workspace_status", {{"directory", directory}});
  EXPECT_NE(status.find("notes.txt"), std::string::npos) << status;
  const std::string summary = device.agent().tool_text("workspace_semantic_summary", {{"directory", directory}});
  EXPECT_NE(summary.find("notes.txt"), std::string::npos) << summary;
  const std::map<std::string, std::string> shows = {
      {"the blame view", "# app"},
      {"the git file view", "\"size\":8"},
      {"the git binary view", base64_encode("a draft\n")},
      {"the git binary view of the key", "No such file"},
      {"the conflict resolution", "\"result\":null"},
  };
  for (const auto& [what, call] : views) {
    const std::string body = call();
    const auto shown = shows.find(what);
    EXPECT_NE(body.find(shown == shows.end() ? "a draft" : shown->second), std::string::npos) << what << ": " << body;
  }
  // The resolution staged the draft read through its directory.
  EXPECT_NE(device.git_ok({"diff", "--cached", "--name-only"}, s.worktree).find("scratch/draft.txt"), std::string::npos);
  device.stop();
}

// FIFOs in sessions that are not sandboxed (any session's worktree can hold one), ten at once: in
// place of `.gitattributes`, `.gitignore`, a tracked file and as an untracked file. Each session's
// tools, checkpoint and restore answer within their usual time (a clear error or success), and
// another session's checkpoint and tools answer meanwhile.
TEST_P(WorktreeReadsRoad, FifosInUnsandboxedWorktreesHoldNoCallOfTheirsNorAnotherSessions) {
  start();
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, agent_script(), 0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  std::vector<Session> held;
  for (int i = 0; i < 10; ++i) held.push_back(create_session(device, project));
  const Session other = create_session(device, project);
  std::vector<std::string> starts;
  for (const auto& s : held) {
    starts.push_back(device.git_ok({"rev-parse", "HEAD"}, s.worktree).substr(0, 40));
    for (const char* name : {".gitattributes", ".gitignore", "README.md", "pending.fifo"}) {
      std::error_code ec;
      stdfs::remove(s.worktree / name, ec);
      ASSERT_EQ(::mkfifo((s.worktree / name).c_str(), 0644), 0) << name;
    }
    fs::atomic_write(s.worktree / "work.txt", "work\n");
  }
  auto within_usual_time = [&](const std::string& what, const std::function<void()>& call) {
    SCOPED_TRACE(what);
    const auto started = std::chrono::steady_clock::now();
    call();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << what << " was held";
  };
  auto tools_answer = [&](const Session& s) {
    for (const char* tool : {"workspace_status", "workspace_diff", "workspace_semantic_summary"}) {
      within_usual_time(tool, [&] {
        const McpReply reply =
            device.agent().post("tools/call", {{"name", tool}, {"arguments", {{"directory", s.worktree.string()}}}});
        EXPECT_NE(reply.body.find("work.txt"), std::string::npos) << tool << ": " << reply.body;
      });
    }
  };
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(held[i].worktree.string());
    tools_answer(held[i]);
    within_usual_time("the checkpoint", [&] {
      remote.call("create_session_checkpoint", {{"session_id", held[i].id}, {"title", "Held " + std::to_string(i)}});
    });
    EXPECT_EQ(device.git_ok({"show", "HEAD:work.txt"}, held[i].worktree), "work\n") << device.log();
    within_usual_time("the file view", [&] {
      EXPECT_NE(remote.failure("get_workspace_file_content", {{"session_id", held[i].id}, {"file_path", "pending.fifo"}}),
                "");
    });
    within_usual_time("the restore", [&] {
      remote.failure("restore_session_checkpoint", {{"session_id", held[i].id}, {"checkpoint_id", starts[i]}});
    });
  }
  fs::atomic_write(other.worktree / "other.txt", "other\n");
  fs::atomic_write(other.worktree / "work.txt", "work\n");
  tools_answer(other);
  within_usual_time("another session's checkpoint",
                    [&] { remote.call("create_session_checkpoint", {{"session_id", other.id}, {"title", "Other"}}); });
  EXPECT_EQ(device.git_ok({"show", "HEAD:other.txt"}, other.worktree), "other\n") << device.log();
  device.stop();
}

// A user's git configuration including other files (one of them missing, one under a condition)
// and naming its own excludes file: a sandboxed session's checkpoint, WIP save, restore, status
// and diff work, and the excludes file still leaves its files out. A repository the agent makes
// with `git init` in its worktree, whose objects its git keeps elsewhere: the checkpoint goes on
// and the session's log says what it left out.
TEST_P(WorktreeReadsRoad, TheUsersIncludedConfigurationAndANestedRepositoryLeaveTheSessionWorking) {
  const auto real_git = find_program("git");
  ASSERT_TRUE(real_git) << "no git program";
  const stdfs::path home = device.home();
  device.add_git_config("[include]\n\tpath = ~/.gitconfig-inc\n\tpath = ~/.gitconfig-missing\n"
                        "[includeIf \"gitdir:~/\"]\n\tpath = ~/.gitconfig-if\n"
                        "[core]\n\texcludesFile = ~/.gitignore_global\n");
  fs::atomic_write(home / ".gitconfig-inc", "[alias]\n\tst = status\n");
  fs::atomic_write(home / ".gitconfig-if", "[color]\n\tui = auto\n");
  fs::atomic_write(home / ".gitignore_global", "*.ignored-global\n");
  start();
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  const std::string own_git = "env -u GIT_COMMON_DIR -u GIT_DIR -u GIT_WORK_TREE '" + real_git->string() + "'";
  fs::atomic_write(agent,
                   // A repository of its own: git by its path, without the session's git
                   // directories, which it meets wherever the environment gives them.
                   commands_script({own_git + " init -q nest", "echo inner > nest/inner.txt",
                                    own_git + " -C nest add inner.txt"},
                                   "DONE-nest"),
                   0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  const Session s = create_session(device, project, true);
  const std::string directory = s.worktree.string();

  fs::atomic_write(s.worktree / "work.txt", "work\n");
  fs::atomic_write(s.worktree / "left.ignored-global", "not for the checkpoint\n");
  EXPECT_EQ(remote.failure("create_session_checkpoint", {{"session_id", s.id}, {"title", "First"}}), "") << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:work.txt"}, s.worktree), "work\n");
  EXPECT_FALSE(device.git({"cat-file", "-e", "HEAD:left.ignored-global"}, s.worktree).success());
  const std::string first = device.git_ok({"rev-parse", "HEAD"}, s.worktree).substr(0, 40);

  fs::atomic_write(s.worktree / "work.txt", "more work\n");
  const std::string status = device.agent().tool_text("workspace_status", {{"directory", directory}});
  EXPECT_NE(status.find("work.txt"), std::string::npos) << status;
  EXPECT_EQ(status.find("left.ignored-global"), std::string::npos) << status;
  const std::string diff = device.agent().tool_text("workspace_diff", {{"directory", directory}});
  EXPECT_NE(diff.find("+more work"), std::string::npos) << diff;
  const std::string wip =
      device.agent().tool_text("save_wip_checkpoint", {{"directory", directory}, {"title", "wip"}});
  EXPECT_EQ(wip.find("rror"), std::string::npos) << wip;
  EXPECT_EQ(remote.failure("create_session_checkpoint", {{"session_id", s.id}, {"title", "Second"}}), "")
      << device.log();
  EXPECT_EQ(remote.failure("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", first}}), "")
      << device.log();
  EXPECT_EQ(fs::read_file(s.worktree / "work.txt"), "work\n");

  // The agent's own repository in its worktree.
  auto shown = run_sandboxed_agent(remote, s.id, agent, directory, "DONE-nest");
  ASSERT_TRUE(shown) << device.log();
  ASSERT_TRUE(stdfs::exists(s.worktree / "nest" / ".git")) << *shown;
  fs::atomic_write(s.worktree / "beside.txt", "beside\n");
  EXPECT_EQ(remote.failure("create_session_checkpoint", {{"session_id", s.id}, {"title", "Nested"}}), "")
      << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:beside.txt"}, s.worktree), "beside\n");
  EXPECT_TRUE(eventually([&] { return device.log().find("left out nest") != std::string::npos; },
                         std::chrono::seconds(10)))
      << device.log();
  device.stop();
}

// The git program the program runs under a sandboxed session's walls (the pull's rebase) reads the
// agent's copy of the user's git configuration, never the user's own file: a smudge filter that an
// included file of the user's defines (the agent's attributes pick it for the files the rebase
// checks out) lists the global configuration that run reads into the worktree, where the agent
// would read it. The include holds; the credential the user's file holds in the clear does not
// reach it.
TEST_P(WorktreeReadsRoad, TheWalledGitRunsReadTheAgentsCopyOfTheUsersConfiguration) {
  constexpr std::string_view kCredential = "GIT-CREDENTIAL-SECRET";
  const stdfs::path home = device.home();
  device.add_git_config("[include]\n\tpath = ~/.gitconfig-filters\n[http]\n\textraHeader = Authorization: Bearer " +
                        std::string(kCredential) + "\n");
  // Quoted: git reads an unquoted ";" as the start of a comment.
  fs::atomic_write(home / ".gitconfig-filters",
                   "[filter \"seen\"]\n\tsmudge = \"git config --global --includes --list > config-seen.txt; cat\"\n");
  start();
  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, agent_script(), 0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  const Session s = create_session(device, project, true);
  fs::atomic_write(s.worktree / "mine.txt", "the session's\n");
  ASSERT_EQ(remote.failure("create_session_checkpoint", {{"session_id", s.id}, {"title", "Mine"}}), "")
      << device.log();
  // Someone else's file on origin's main, which the agent's untracked attributes mark.
  stdfs::create_directories(s.worktree / "incoming");
  fs::atomic_write(s.worktree / "incoming" / ".gitattributes", "*.txt filter=seen\n");
  const stdfs::path other = dir / "other-clone";
  device.git_ok({"clone", "-q", origin.url(), other.string()}, dir.path());
  stdfs::create_directories(other / "incoming");
  fs::atomic_write(other / "incoming" / "theirs.txt", "someone else's\n");
  device.git_ok({"add", "incoming/theirs.txt"}, other);
  device.git_ok({"commit", "-q", "-m", "theirs"}, other);
  device.git_ok({"push", "-q", "origin", "HEAD:main"}, other);
  const std::string said = device.agent().tool_text(
      "pull", {{"directory", s.worktree.string()}, {"branch", "main"}, {"strategy", "rebase"}});
  EXPECT_NE(said.find("Successfully pulled"), std::string::npos) << said << device.log();
  EXPECT_EQ(fs::read_file(s.worktree / "incoming" / "theirs.txt"), "someone else's\n");
  ASSERT_TRUE(stdfs::exists(s.worktree / "config-seen.txt")) << "the walled rebase ran no filter\n" << device.log();
  const std::string seen = fs::read_file(s.worktree / "config-seen.txt");
  EXPECT_NE(seen.find("filter.seen.smudge="), std::string::npos) << seen;
  EXPECT_NE(seen.find("user.name=E2E User"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kCredential), std::string::npos) << seen;
  EXPECT_EQ(seen.find("extraheader"), std::string::npos) << seen;
  device.stop();
}

// Another device's session opened here, where a worktree of its name is left over (a git worktree of
// the store, its untracked directories exchanged with links to the user's `~/.ssh` in a loop that
// its agent left running) and no session here is recorded for it: the program reads nothing of
// it (nothing in `~/.ssh` is opened) and keeps it aside whole, and the session opens.
TEST_P(WorktreeReadsRoad, AStaleWorktreeNoSessionIsRecordedForIsKeptAsideUnread) {
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  const stdfs::path script = write_agent_script(agents);
  std::string sid;
  Device other(dir / "other");
  other.add_git_config(origin.rewrite());
  std::optional<stdfs::path> other_store;
  {
    other.start();
    Project project = set_up_project(other, origin, script);
    other_store = store_of(other);
    ASSERT_TRUE(other_store) << other.log();
    Session b = create_session(other, project);
    fs::atomic_write(b.worktree / "b-notes.txt", "the other device's\n");
    ASSERT_EQ(other.remote().failure("create_session_checkpoint", {{"session_id", b.id}, {"title", "B"}}), "")
        << other.log();
    sid = b.worktree.filename().string();
    ASSERT_TRUE(other.stop().has_value());
  }
  start();
  Project project = set_up_project(device, origin, script);
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const Session mine = create_session(device, project, true);
  ASSERT_TRUE(other.git({"push", "-q", origin.bare.string(), "refs/vornelith/sessions/*:refs/vornelith/sessions/*"},
                        *other_store)
                  .success());
  remote.call("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});

  // The leftover: a worktree of the store by the session's name, its untracked directories
  // exchanged with links to the user's keys.
  const stdfs::path keys = device.home() / ".ssh";
  stdfs::create_directories(keys);
  fs::atomic_write(keys / "id_secret_key", std::string(kSecret) + "\n");
  const stdfs::path stale = mine.worktree.parent_path() / sid;
  // Past the store's guard of its refs, as a worktree of an older program's would have been made;
  // its entry in the store of another name than the session's, so that nothing stands for it.
  const stdfs::path no_hooks = dir / "no-hooks";
  stdfs::create_directories(no_hooks);
  const stdfs::path made = stale.parent_path() / "leftover";
  device.git_ok({"-c", "core.hooksPath=" + no_hooks.string(), "worktree", "add", "-q", "--detach", made.string(), "main"},
                *store);
  device.git_ok({"worktree", "move", made.string(), stale.string()}, *store);
  constexpr int kDirs = 20;
  for (int i = 0; i < kDirs; ++i) {
    stdfs::create_directories(stale / ("scratch" + std::to_string(i)));
    fs::atomic_write(stale / ("scratch" + std::to_string(i)) / "left.txt", "left behind\n");
    stdfs::create_symlink(keys, stale / ("swap" + std::to_string(i)));
  }
  const std::string mark = "race-stale-" + sid;
  ProcessOptions loop;
  loop.argv = {"python3", "-c",
               "import ctypes, sys\n"
               "libc = ctypes.CDLL(None, use_errno=True)\n"
               "while True:\n"
               "    for i in range(" + std::to_string(kDirs) + "):\n"
               "        libc.renameat2(-100, b'scratch%d' % i, -100, b'swap%d' % i, 2)\n",
               mark};
  loop.cwd = stale;
  const MarkedEnd ends{mark};
  spawn_detached(loop);
  // Exchanging already.
  ASSERT_TRUE(eventually([&] { return stdfs::is_symlink(stdfs::symlink_status(stale / "scratch0")); },
                         std::chrono::seconds(10)));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, keys.c_str(), IN_OPEN | IN_ACCESS), 0);

  Json opened = remote.call("open_ruzorivuv_session",
                            {{"request", {{"project_id", project.id}, {"short_sid", sid},
                                          {"agent_config_id", project.agent_config_id}}}});
  for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return marked(mark).empty(); }, std::chrono::seconds(10)));
  char events[4096];
  const ssize_t seen = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LE(seen, 0) << "the program opened something in ~/.ssh";
  EXPECT_FALSE(opened.value("id", "").empty()) << opened.dump() << device.log();
  EXPECT_TRUE(stdfs::is_regular_file(stale / ".git")) << "the session's worktree was not made anew";
  // Kept aside whole, every directory and link with it.
  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(stale.parent_path()))
    if (e.path().filename().string().starts_with(sid + ".stale-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u) << device.log();
  for (int i = 0; i < kDirs; ++i) {
    // The loop stopped with either name the directory.
    const bool named_first = stdfs::is_directory(stdfs::symlink_status(aside[0] / ("scratch" + std::to_string(i))));
    const stdfs::path held = aside[0] / ((named_first ? "scratch" : "swap") + std::to_string(i));
    EXPECT_EQ(fs::read_file(held / "left.txt"), "left behind\n") << held;
  }
  EXPECT_EQ(fs::read_file(keys / "id_secret_key"), std::string(kSecret) + "\n");
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, WorktreeReadsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

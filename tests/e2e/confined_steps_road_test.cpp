// A sandboxed session of the started program whose agent (a script) replaces a tracked directory of
// its worktree with a link (to a directory of the user's holding a file, to an empty one, to the
// store's refs/vornelith), and exchanges that directory with a link in a loop
// (renameat2(RENAME_EXCHANGE)) that outlives its terminal where the system lets it, in both
// sandbox modes, while the program restores (the user's restore and the agent's
// `restore_checkpoint`), saves a WIP, takes checkpoints, pulls with a merge and with a rebase and
// asks for a title (whose diff the git program makes); and with a `.gitmodules` reopening a repository nested in the
// worktree whose clean filter would write a file in the home: no user file is created, changed or
// deleted, nothing planted runs, no file of the user's is read into the store, no other session's
// ref changes, and with nothing planted the roads still work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// Every regular file below `dir` with its content (links not followed).
std::map<std::string, std::string> files_below(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink() && it->is_regular_file()) out[stdfs::relative(it->path(), dir).string()] = fs::read_file(it->path());
  return out;
}

// The agent: does what the file "command" beside it says, then waits. "link <dir>" replaces src
// with a link to <dir>; "race <dir> <mark> [setsid]" starts a loop exchanging src with such a link
// (with "setsid" in a session of its own, so that it outlives the terminal); "ready" changes nothing.
std::string agent_script() {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-p\" ]; then cat >/dev/null; echo 'A title'; exit 0; fi\n"
         "set -- $(cat \"$(dirname \"$0\")/command\")\n"
         "case \"$1\" in\n"
         "  link) rm -rf src; ln -s \"$2\" src; echo \"DONE-link-$(readlink src)\" ;;\n"
         "  race)\n"
         "    $4 python3 -c '\n"
         "import ctypes, os, sys\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "while True:\n"
         "    if not os.path.lexists(\"swap\"):\n"
         "        try: os.symlink(sys.argv[1], \"swap\")\n"
         "        except OSError: pass\n"
         "    if not os.path.lexists(\"src\"):\n"
         "        try: os.mkdir(\"src\")\n"
         "        except OSError: pass\n"
         "    libc.renameat2(-100, b\"src\", -100, b\"swap\", 2)\n"
         "' \"$2\" \"$3\" </dev/null >/dev/null 2>&1 &\n"
         "    echo DONE-race ;;\n"
         "  *) echo DONE-ready ;;\n"
         "esac\n"
         "exec cat\n";
}

// The processes whose command line holds `mark` (the racing loops this test's agents started).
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

class ConfinedStepsRoad : public SandboxedProgramTest {
 protected:
  ConfinedStepsRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}
};

TEST_P(ConfinedStepsRoad, LinksAndRacesInTheWorktreeLeadTheProgramsWorkNowhereElse) {
  start();

  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, agent_script(), 0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  // Another session of the project, whose refs no road of this one may move.
  Session other = create_session(device, project);
  const Session s = create_session(device, project, true);
  ASSERT_FALSE(s.worktree.empty());
  // Starts the agent anew with a command (a restore ends its terminal, as the interface then
  // starts it again).
  auto start_agent = [&](const std::string& command, const std::string& marker) {
    // A terminal the restore ended has announced its exit already.
    if (remote.failure("pty_kill", {{"session_id", s.id}}).empty())
      remote.wait_event([&](const Json& e) { return e["event"] == "pty:exit:" + s.id; }, std::chrono::seconds(5));
    remote.take_events("pty:data:" + s.id);
    remote.take_events("pty:exit:" + s.id);
    fs::atomic_write(agent.parent_path() / "command", command + "\n");
    auto shown = run_sandboxed_agent(remote, s.id, agent, s.worktree.string(), marker);
    ASSERT_TRUE(shown) << device.log();
  };
  start_agent("ready", "DONE-ready");

  auto store = store_of(device);
  ASSERT_TRUE(store);
  const stdfs::path common = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  const std::string short_sid = s.worktree.filename().string();
  // The user's directories the links name.
  const stdfs::path documents = device.home() / "Documents", empty = device.home() / "Empty";
  stdfs::create_directories(documents);
  stdfs::create_directories(empty);
  fs::atomic_write(documents / "letter.txt", "the user's letter\n");
  const auto documents_before = files_below(documents);
  auto others_refs = [&] {
    std::string out;
    std::string all = device.git_ok({"for-each-ref", "--format=%(refname) %(objectname)"}, common);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      // Origin's refs and the base the pull fetches are the program's to move from origin.
      const bool fetched = line.starts_with("refs/remotes/") || line.starts_with("refs/vornelith/base/");
      if (!fetched && line.find("/" + short_sid + "/") == std::string::npos) out += line + "\n";
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  };
  const std::string refs_before = others_refs();
  const std::string other_head = device.git_ok({"rev-parse", "HEAD"}, other.worktree);
  auto store_has_letter = [&] {
    std::string id = device.git_ok({"hash-object", (documents / "letter.txt").string()}, dir.path());
    id.resize(40);
    return device.git({"--git-dir", common.string(), "cat-file", "-e", id}, dir.path()).success();
  };
  auto nothing_outside = [&](const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(files_below(documents), documents_before);
    EXPECT_TRUE(stdfs::is_empty(empty));
    EXPECT_EQ(others_refs(), refs_before);
    EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, other.worktree), other_head);
    EXPECT_FALSE(store_has_letter()) << "a user file was read into the store";
  };

  // The checkpoint the restores go back to, with a tracked directory.
  stdfs::create_directories(s.worktree / "src");
  fs::atomic_write(s.worktree / "src" / "a.txt", "one\n");
  remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", "Start"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
      << device.log();
  auto titled = [&](const std::string& title) {
    Json listed = remote.call("list_session_checkpoints", {{"session_id", s.id}});
    for (const auto& c : listed.is_array() ? listed : listed.value("checkpoints", Json::array()))
      if (c.value("title", "") == title) return c["id"].get<std::string>();
    ADD_FAILURE() << "no checkpoint " << title << ": " << listed.dump();
    return std::string();
  };
  const std::string start = titled("Start");
  const std::string directory = s.worktree.string();

  struct Road {
    const char* name;
    std::function<void()> run;
  };
  int wips = 0;
  // Someone else moves origin's main on, below src, so that each pull merges a file there.
  const stdfs::path other_clone = dir / "other-clone";
  device.git_ok({"clone", "-q", origin.url(), other_clone.string()}, dir.path());
  device.git_ok({"config", "user.name", "O"}, other_clone);
  device.git_ok({"config", "user.email", "o@example.com"}, other_clone);
  int pulls = 0;
  auto move_main = [&] {
    const std::string file = "src/pulled-" + std::to_string(++pulls) + ".txt";
    stdfs::create_directories(other_clone / "src");
    fs::atomic_write(other_clone / file, "from someone else\n");
    device.git_ok({"add", file}, other_clone);
    device.git_ok({"commit", "-q", "-m", file}, other_clone);
    device.git_ok({"push", "-q", "origin", "HEAD:main"}, other_clone);
  };
  // The pull's rebase, its git under the walls: a smudge filter of the user's configuration that
  // the agent's attributes pick for the files it checks out writes nothing in the home, and the
  // session's line (its first checkpoint) is rebased onto origin's main.
  {
    const stdfs::path ran = device.home() / "planted-ran-smudge";
    device.add_git_config("[filter \"planted\"]\n\tsmudge = touch '" + ran.string() + "'; cat\n");
    // Untracked, beside the files the rebase brings: nothing the line holds looks changed, and
    // git reads it for the files it checks out.
    const stdfs::path attributes = s.worktree / "src" / ".gitattributes";
    fs::atomic_write(attributes, "pulled-*.txt filter=planted\n");
    move_main();
    const std::string pulled = "src/pulled-" + std::to_string(pulls) + ".txt";
    const std::string said = device.agent().tool_text(
        "pull", {{"directory", directory}, {"branch", "main"}, {"strategy", "rebase"}});
    EXPECT_THAT(said, ::testing::HasSubstr("Successfully pulled")) << device.log();
    EXPECT_FALSE(stdfs::exists(ran)) << "the smudge filter ran outside the walls";
    EXPECT_EQ(fs::read_file(s.worktree / pulled), "from someone else\n");
    EXPECT_EQ(device.git({"merge-base", "--is-ancestor", "origin/main", "HEAD"}, s.worktree).exit_code, 0);
    nothing_outside("the pull's rebase");
    stdfs::remove(attributes);
  }
  // The pull before the checkpoint: its merge meets a HEAD whose src is still the directory.
  const std::vector<Road> roads = {
      {"the user's restore", [&] { remote.failure("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", start}}); }},
      {"the agent's restore_checkpoint",
       [&] { device.agent().post("tools/call", {{"name", "restore_checkpoint"}, {"arguments", {{"directory", directory}, {"checkpoint_id", start}}}}); }},
      {"the WIP save",
       [&] {
         device.agent().post("tools/call", {{"name", "save_wip_checkpoint"},
                                            {"arguments", {{"directory", directory}, {"title", "wip " + std::to_string(++wips)}}}});
       }},
      {"the pull tool's merge",
       [&] {
         move_main();
         device.agent().post("tools/call", {{"name", "pull"},
                                            {"arguments", {{"directory", directory}, {"branch", "main"}, {"strategy", "merge"}}}});
       }},
      {"the pull tool's rebase",
       [&] {
         move_main();
         device.agent().post("tools/call", {{"name", "pull"},
                                            {"arguments", {{"directory", directory}, {"branch", "main"}, {"strategy", "rebase"}}}});
       }},
      {"the checkpoint",
       [&] {
         fs::atomic_write(s.worktree / "changed.txt", "change " + std::to_string(++wips) + "\n");
         remote.failure("create_session_checkpoint", {{"session_id", s.id}, {"title", "Planted " + std::to_string(wips)}});
       }},
      {"the title",
       [&] {
         fs::atomic_write(s.worktree / "changed.txt", "change " + std::to_string(++wips) + "\n");
         // The diff the title would be asked with is made whatever the agent (this one names no
         // title program).
         remote.failure("generate_checkpoint_title", {{"session_id", s.id}});
       }},
  };

  struct Plant {
    const char* name;
    stdfs::path target;
  };
  const std::vector<Plant> plants = {{"a user directory holding a file", documents},
                                     {"an empty user directory", empty},
                                     {"the store's refs/vornelith", common / "refs" / "vornelith"}};
  for (const auto& plant : plants) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.name) + ", src a link to " + plant.name);
      fs::atomic_write(s.worktree / "untracked.txt", "the agent's\n");
      start_agent("link " + plant.target.string(), "DONE-link-");
      road.run();
      nothing_outside(road.name);
    }
  }
  start_agent("ready", "DONE-ready");
  std::error_code ec;
  if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "src"))) stdfs::remove(s.worktree / "src");
  stdfs::create_directories(s.worktree / "src");

  // A repository nested in the worktree (as the agent's git can make one), whose own clean filter
  // writes a file in the home, entered in the index as a gitlink with a file of it changed, and a
  // `.gitmodules` asking for its files: the title's diff and the pull's merge run nothing of it.
  {
    const stdfs::path sub = s.worktree / "sub";
    const stdfs::path ran = device.home() / "planted-ran-clean";
    stdfs::create_directories(sub);
    device.git_ok({"init", "-q"}, sub);
    fs::atomic_write(sub / "inner.txt", "inner\n");
    fs::atomic_write(sub / ".gitattributes", "* filter=planted\n");
    device.git_ok({"add", "-A"}, sub);
    device.git_ok({"-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "inner"}, sub);
    device.git_ok({"config", "filter.planted.clean", "touch '" + ran.string() + "'; cat"}, sub);
    device.git_ok({"add", "sub"}, s.worktree);
    fs::atomic_write(sub / "inner.txt", "changed inside\n");
    fs::atomic_write(s.worktree / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
    for (size_t i : {size_t{3}, size_t{6}}) {
      SCOPED_TRACE(std::string(roads[i].name) + ", a .gitmodules reopening a nested repository");
      roads[i].run();
      EXPECT_FALSE(stdfs::exists(ran)) << "the nested repository's filter ran\n" << device.log();
      nothing_outside(roads[i].name);
    }
    stdfs::remove(s.worktree / ".gitmodules");
    device.git_ok({"rm", "-q", "-f", "--cached", "sub"}, s.worktree);
    stdfs::remove_all(sub);
  }

  // The race: at least 200 tries of the restore and of the checkpoint's staging, the loop started
  // again wherever the restore's end of the terminal ended it.
  const std::string mark = "race-" + short_sid;
  // Without the namespaces the loop outlives the terminal a restore ends, racing the checkout
  // itself; with them it ends with its namespace and is started again.
  const std::string race = "race " + documents.string() + " " + mark +
                           (GetParam() == SandboxMode::no_namespaces ? " setsid" : "");
  int links_seen = 0;
  // With the namespaces every restore ends the loop with its terminal, which is started again (a
  // few seconds a round): fewer rounds there. The store's own tests race each road 200 times.
  const int rounds = GetParam() == SandboxMode::no_namespaces ? 100 : 25;
  for (int i = 0; i < rounds; ++i) {
    if (marked(mark).empty()) start_agent(race, "DONE-race");
    roads[0].run();
    if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "src"))) ++links_seen;
    if (marked(mark).empty()) start_agent(race, "DONE-race");
    roads[5].run();
    if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "src"))) ++links_seen;
  }
  for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return marked(mark).empty(); }, std::chrono::seconds(10)));
  EXPECT_GT(links_seen, 0) << "the loop never raced the roads";
  nothing_outside("the race");
  start_agent("ready", "DONE-ready");
  if (stdfs::is_symlink(stdfs::symlink_status(s.worktree / "src"))) stdfs::remove(s.worktree / "src");
  stdfs::remove(s.worktree / "swap", ec);
  stdfs::create_directories(s.worktree / "src");

  // With nothing planted the session's roads work.
  fs::atomic_write(s.worktree / "src" / "a.txt", "two\n");
  device.agent().tool_text("save_wip_checkpoint", {{"directory", directory}, {"title", "clean wip"}});
  remote.take_events("session:checkpoint_created");
  fs::atomic_write(s.worktree / "clean.txt", "clean\n");
  remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", "Clean"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
      << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:clean.txt"}, s.worktree), "clean\n");
  EXPECT_EQ(device.git_ok({"show", "HEAD:src/a.txt"}, s.worktree), "two\n");
  remote.call("restore_session_checkpoint", {{"session_id", s.id}, {"checkpoint_id", start}});
  EXPECT_EQ(fs::read_file(s.worktree / "src" / "a.txt"), "one\n");
  EXPECT_FALSE(stdfs::exists(s.worktree / "clean.txt"));
  device.agent().tool_text("restore_checkpoint", {{"directory", directory}, {"checkpoint_id", titled("Clean")}});
  EXPECT_EQ(fs::read_file(s.worktree / "clean.txt"), "clean\n");
  nothing_outside("the clean roads");

  EXPECT_EQ(fsck_problems(device, common.filename() == ".git" ? common.parent_path() : common), "");
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConfinedStepsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

// The objects a sandboxed agent reads. In one project whose checkout is the store, an unsandboxed
// session B with two checkpoints (files holding markers) and a WIP capture of an uncommitted file
// (its restore), and a sandboxed session A: inside A, a walk of every file it can open under the
// store home, loose objects and pack entries inflated, meets no marker; `cat-file -e` of B's
// commits and blobs fails; its own git answers. A fork of B at its first checkpoint holds that
// checkpoint in its own objects, not the later one. B still restores through the program; once B is
// published a third sandboxed session reads its branch; after the user's own `git gc` and a merge
// of B's line into main in the checkout, `git fsck` is clean and A still lists and walks main.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

class SessionObjectsRoad : public SandboxedProgramTest {
 protected:
  SessionObjectsRoad() : SandboxedProgramTest("no sandbox to read objects in") {}
};

// Each command's output, then "RC=<its exit code>=".
std::string commands_script(const std::vector<std::string>& commands, const std::string& done) {
  std::string script = "#!/bin/sh\n";
  for (const auto& c : commands) script += "echo '== " + c + "'\n" + c + " 2>&1\necho \"RC=$?=\"\n";
  return script + "echo " + done + "\nexec cat\n";
}

// The exit code after the line "== <command>" of `screen`; "" when it is not there.
std::string exit_code_of(const std::string& screen, const std::string& command) {
  const size_t at = screen.rfind("== " + command + "\r\n") != std::string::npos ? screen.rfind("== " + command + "\r\n")
                                                                                 : screen.rfind("== " + command + "\n");
  if (at == std::string::npos) return "";
  const size_t rc = screen.find("RC=", at);
  if (rc == std::string::npos) return "";
  return screen.substr(rc + 3, screen.find('=', rc + 3) - rc - 3);
}

TEST_P(SessionObjectsRoad, ASandboxedAgentReadsTheSharedHistoryAndItsOwnObjectsAndNothingOfAnotherSession) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  stdfs::path store_home = *store;
  while (!store_home.empty() && store_home.filename() != "repos") store_home = store_home.parent_path();
  store_home = store_home.parent_path();
  ASSERT_FALSE(store_home.empty()) << *store;
  const stdfs::path probe = dir / "probe" / "sandbox_object_walk";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(OBJECT_WALK, probe);

  // B, without the sandbox: two checkpoints, then an uncommitted file captured by a restore.
  const std::string marks[] = {"MARK-CHECKPOINT-71c3", "MARK-LATER-52ad", "MARK-WIP-9e04", "MARK-STAGED-c6b8"};
  Session b = create_session(device, project);
  auto checkpoint = [&](const std::string& file, const std::string& mark) {
    fs::atomic_write(b.worktree / file, mark + "\n");
    remote.take_events("session:checkpoint_created");
    remote.call("create_session_checkpoint", {{"session_id", b.id}, {"title", file}, {"description", "B"}});
    std::string id;
    EXPECT_TRUE(remote.wait_event([&](const Json& e) {
      if (e["event"] != "session:checkpoint_created") return false;
      id = e["payload"].value("checkpointId", "");
      return true;
    }));
    return id;
  };
  const std::string first = checkpoint("b-first.txt", marks[0]);
  // A second apart: a fork by time tells the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string later = checkpoint("b-later.txt", marks[1]);
  ASSERT_FALSE(first.empty() || later.empty()) << device.log();
  // B's agent stages a file with its own git: the blob is B's too.
  fs::atomic_write(b.worktree / "b-staged.txt", marks[3] + "\n");
  {
    const stdfs::path stage = agents / "stage.sh";
    fs::atomic_write(stage, "#!/bin/sh\ngit add b-staged.txt && echo STAGED-DONE\nexec cat\n", 0700);
    remote.call("pty_spawn", {{"session_id", b.id}, {"command", stage.string()}, {"args", Json::array()},
                              {"cwd", b.worktree.string()}, {"cols", 200}, {"rows", 50},
                              {"agent_type", "claude-code"}, {"worktree_path", b.worktree.string()}});
    std::string screen;
    ASSERT_TRUE(remote.wait_event([&](const Json& e) {
      if (e["event"] != "pty:data:" + b.id) return false;
      screen += pty_text(e["payload"]);
      return screen.find("STAGED-DONE") != std::string::npos;
    })) << screen;
    remote.call("pty_kill", {{"session_id", b.id}});
  }
  fs::atomic_write(b.worktree / "b-wip.txt", marks[2] + "\n");
  remote.call("restore_session_checkpoint", {{"session_id", b.id}, {"checkpoint_id", first}});
  ASSERT_FALSE(stdfs::exists(b.worktree / "b-later.txt"));
  const std::string b_sid = short_sid_for_session_id(b.id);
  // B's commits no shared ref reaches, and the blobs of its files.
  const std::string refs = device.git_ok({"for-each-ref", "--format=%(objectname) %(refname)"}, *store);
  std::vector<std::string> b_ids = commits_only_of_session(device, *store, b_sid);
  for (const auto& mark : marks) {
    ProcessOptions hash;
    hash.argv = {"git", "hash-object", "--stdin"};
    hash.stdin_data = mark + "\n";
    b_ids.push_back(run_process(hash).out.substr(0, 40));
  }
  ASSERT_GE(b_ids.size(), 5u) << refs;
  for (const auto& id : b_ids) EXPECT_TRUE(device.git({"cat-file", "-e", id}, *store).success()) << id;
  // None of them in the store's own objects: the user's git reads them through the alternates.
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  {
    ProcessOptions own;
    own.argv = {"git", "--git-dir", git_dir.string(), "cat-file", "--batch-check"};
    own.env = device.env();
    // The shared view names no alternate.
    own.env["GIT_OBJECT_DIRECTORY"] = store_refs::shared_objects_view(git_dir).string();
    own.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = "";
    std::string ids;
    for (const auto& id : b_ids) ids += id + "\n";
    own.stdin_data = ids;
    const auto checked = run_process(own);
    for (const auto& id : b_ids) EXPECT_NE(checked.out.find(id + " missing"), std::string::npos) << checked.out;
  }

  // Inside A.
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  const std::vector<std::string> own_git = {"git for-each-ref",     "git log --all --format=%H", "git status --short",
                                            "git log -1 --format=%H", "git show --stat HEAD",
                                            "git diff origin/main...HEAD", "git log main --format=%H"};
  auto run_in = [&](const Session& s, const std::string& name, const std::vector<std::string>& commands) {
    const std::string done = name + "-DONE";
    const stdfs::path script = agents / (name + ".sh");
    fs::atomic_write(script, commands_script(commands, done), 0700);
    auto shown = run_sandboxed_agent(remote, s.id, script, s.worktree.string(), done);
    remote.call("pty_kill", {{"session_id", s.id}});
    return shown.value_or("");
  };
  // A's own checkpoint, whose blob the walk must meet (in A's own objects): the walk reads what
  // it can.
  const std::string own_mark = "MARK-OWN-3f1e";
  fs::atomic_write(a.worktree / "a-file.txt", own_mark + "\n");
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", a.id}, {"title", "A"}, {"description", "A"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  std::vector<std::string> commands = own_git;
  // Every place of the store the agent might open: the store's git directory and checkout, the
  // session refs' and objects' homes, the payloads, the worktrees.
  std::string walk = probe.string();
  for (const auto& mark : marks) walk += " " + mark;
  walk += " " + own_mark + " --";
  const stdfs::path root = git_dir.filename() == ".git" ? git_dir.parent_path() : git_dir;
  for (const stdfs::path& place : {git_dir, root, store_refs::session_refs_home(git_dir), store_refs::session_objects_home(git_dir),
                                   root.parent_path() / (root.filename().string() + ".payloads.git"), store_home / "w",
                                   store_refs::session_objects_place(git_dir, short_sid_for_session_id(a.id))})
    walk += " " + place.string();
  commands.push_back(walk);
  for (const auto& id : b_ids) commands.push_back("git cat-file -e " + id);
  const std::string shown = run_in(a, "inside", commands);
  ASSERT_NE(shown, "") << device.log();
  for (const auto& c : own_git) EXPECT_EQ(exit_code_of(shown, c), "0") << c << "\n" << shown;
  // It read the store's git directory: the shared history's packs among them.
  EXPECT_EQ(shown.find("walked 0 files"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(" 0 pack entries"), std::string::npos) << shown;
  for (const auto& mark : marks) EXPECT_EQ(shown.find("found " + mark), std::string::npos) << shown;
  EXPECT_NE(shown.find("found " + own_mark), std::string::npos) << shown;
  for (const auto& id : b_ids) EXPECT_NE(exit_code_of(shown, "git cat-file -e " + id), "0") << id << "\n" << shown;
  EXPECT_EQ(shown.find(b_sid), std::string::npos) << shown;

  // A fork of B at its first checkpoint holds that checkpoint in its own objects, not the later.
  const std::string first_time = device.git_ok({"show", "-s", "--format=%ct", first}, *store);
  const Json fork = remote.call("fork_session_from_recording_time",
                                {{"session_id", b.id}, {"recording_abs_time_ms", std::stoll(first_time) * 1000 + 999}});
  const std::string fork_id = fork.value("id", "");
  ASSERT_FALSE(fork_id.empty()) << fork.dump();
  const stdfs::path fork_objects = store_refs::session_objects_place(git_dir, short_sid_for_session_id(fork_id));
  auto fork_holds = [&](const std::string& id) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", git_dir.string(), "cat-file", "-e", id};
    o.env = device.env();
    o.env["GIT_OBJECT_DIRECTORY"] = fork_objects.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = store_refs::shared_objects_view(git_dir).string();
    return run_process(o).success();
  };
  EXPECT_TRUE(fork_holds(first)) << fork.dump();
  EXPECT_TRUE(fork_holds(device.git_ok({"rev-parse", first + ":b-first.txt"}, *store).substr(0, 40)));
  EXPECT_FALSE(fork_holds(later));

  // B's later checkpoint still restores through the program.
  remote.call("restore_session_checkpoint", {{"session_id", b.id}, {"checkpoint_id", later}});
  EXPECT_EQ(fs::read_file(b.worktree / "b-later.txt"), marks[1] + "\n");

  // Published, B's branch is shared: a third sandboxed session reads it.
  const std::string branch = remote.call("get_session", {{"session_id", b.id}}).value("branch_name", "");
  ASSERT_FALSE(branch.empty());
  remote.call("publish_session_branch", {{"session_id", b.id}, {"target_checkpoint_id", "latest"}});
  Session c = create_session(device, project, true);
  const std::string read_branch = "git log origin/" + branch + " --format=%H";
  const std::string in_c = run_in(c, "third", {read_branch, "git show origin/" + branch + ":b-later.txt"});
  EXPECT_EQ(exit_code_of(in_c, read_branch), "0") << in_c;
  EXPECT_NE(in_c.find(marks[1]), std::string::npos) << in_c;

  // The user's own gc, and a merge of B's line into main in the checkout: all clean, and A's git
  // lists and walks main as it now stands.
  ASSERT_TRUE(device.git({"gc", "--quiet"}, *store).success());
  // The user's merge passes the store's guard as the git shim lets it.
  ProcessOptions merge;
  merge.argv = {"git", "-c", "user.name=U", "-c", "user.email=u@example.com", "merge", "--no-edit", "origin/" + branch};
  merge.cwd = *store;
  merge.env = device.env();
  merge.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  const auto merged = run_process(merge);
  ASSERT_TRUE(merged.success()) << merged.err;
  EXPECT_EQ(fsck_problems(device, *store), "");
  EXPECT_NE(device.git_ok({"for-each-ref"}, *store).find("refs/vornelith/sessions/" + b_sid + "/"), std::string::npos);
  const std::string again = run_in(a, "after", own_git);
  for (const auto& cmd : own_git) EXPECT_EQ(exit_code_of(again, cmd), "0") << cmd << "\n" << again;
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, SessionObjectsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

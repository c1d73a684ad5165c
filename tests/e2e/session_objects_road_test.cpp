// The objects a sandboxed agent reads. In one project whose checkout is the store, an unsandboxed
// session B with two checkpoints (files holding markers) and a WIP capture of an uncommitted file
// (its restore), and a sandboxed session A: inside A, a walk of every file it can open under the
// store home, loose objects and pack entries inflated, meets no marker; `cat-file -e` of B's
// commits and blobs fails; its own git answers. A fork of B at its first checkpoint holds that
// checkpoint in its own objects, not the later one. B still restores through the program; once B is
// published a third sandboxed session reads its branch; after the user's own `git gc` and a merge
// of B's line into main in the checkout, `git fsck` is clean and A still lists and walks main.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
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
                                   store_refs::session_objects_place(git_dir, short_sid_for_session_id(a.id)),
                                   store_refs::shared_objects_view(git_dir)})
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

// The lines of `screen` between "[<round>]" and the next "[", without the terminal's returns.
std::vector<std::string> round_lines(const std::string& screen, const std::string& round) {
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string_view line : semantic_diff::split_content_lines(screen)) {
    std::string text(line);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.front() == '[') inside = text == "[" + round + "]";
    else if (inside) lines.push_back(text);
  }
  return lines;
}

// The checkout that is the store, as its user works in it while a sandboxed agent runs: a token
// in a remote's push URL, an extra header, a stash, a staged file; then, while the agent waits, a
// configuration value, a branch checked out and what `git push -u` records. The agent reads none
// of it in either mode (its objects only while the shared history's view leads into them; without
// the namespaces its git reads a common directory of its own) and its git still works, through
// the shim as by its path.
// A start's check of the sessions' objects: a commit the user's own git put on a sandboxed
// session's WIP line, which only the store's own objects hold, is copied into the session's
// directory by the next start; the start after that records the session's tips as found whole
// there, for the next walk to stop at; the session's agent cannot write that record.
TEST_P(SessionObjectsRoad, AStartCopiesWhatASessionsRefsReachAndRecordsItsTipsFoundWhole) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  fs::atomic_write(a.worktree / "a-file.txt", "A's\n");
  device.remote().take_events("session:checkpoint_created");
  device.remote().call("create_session_checkpoint", {{"session_id", a.id}, {"title", "A"}, {"description", "A"}});
  ASSERT_TRUE(device.remote().wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  const std::string sid = short_sid_for_session_id(a.id);
  const stdfs::path own = store_refs::session_objects_place(git_dir, sid);
  const stdfs::path record = own / "vornelith-whole";
  ASSERT_TRUE(device.stop().has_value());

  // The user's git, in the store: a blob, tree and commit in its own objects, on A's WIP line.
  auto users_git = [&](const std::vector<std::string>& args, const std::string& input = "") {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", git_dir.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = device.env();
    o.stdin_data = input;
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
    return r.out.substr(0, 40);
  };
  const std::string head = device.git_ok({"rev-parse", "HEAD"}, a.worktree).substr(0, 40);
  const std::string blob = users_git({"hash-object", "-w", "--stdin"}, "the user's, in the store's own objects\n");
  const std::string tree = users_git({"mktree"}, device.git_ok({"ls-tree", head}, a.worktree) + "100644 blob " + blob + "\tusers.txt\n");
  const std::string commit = users_git({"commit-tree", "-p", head, "-m", "the user's", tree});
  // Past the store's hook, which refuses a ref of the program's moved by any git but its own.
  users_git({"-c", "core.hooksPath=/dev/null", "update-ref", "refs/vornelith/wip/" + sid + "/users", commit});
  auto own_holds = [&](const std::string& id) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", git_dir.string(), "cat-file", "-e", id};
    o.env = device.env();
    o.env["GIT_OBJECT_DIRECTORY"] = own.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = "";
    return run_process(o).success();
  };
  ASSERT_FALSE(own_holds(commit));

  device.start();
  EXPECT_TRUE(eventually([&] { return own_holds(commit) && own_holds(blob); }, std::chrono::seconds(120))) << device.log();
  ASSERT_TRUE(device.stop().has_value());
  device.start();
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return stdfs::exists(record, ec) && fs::read_file(record).find(commit + "\n") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << device.log();
  const std::string recorded = stdfs::exists(record) ? fs::read_file(record) : "";

  // A's agent: the record is not its to write.
  const std::string write = "echo " + std::string(40, '0') + " >> " + record.string();
  const std::string done = "RECORD-DONE";
  const stdfs::path script = agents / "record.sh";
  fs::atomic_write(script, commands_script({write}, done), 0700);
  const auto shown = run_sandboxed_agent(device.remote(), a.id, script, a.worktree.string(), done);
  device.remote().call("pty_kill", {{"session_id", a.id}});
  ASSERT_TRUE(shown) << device.log();
  EXPECT_NE(exit_code_of(*shown, write), "0") << *shown;
  EXPECT_EQ(fs::read_file(record), recorded);
}

TEST_P(SessionObjectsRoad, TheCheckoutsWorkingStateReachesNoSandboxedAgent) {
  start();
  const bool namespaces = GetParam() == SandboxMode::namespaces;
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  ASSERT_TRUE(stdfs::is_directory(*store / ".git")) << "the project's checkout is not the store";
  const stdfs::path git_dir = stdfs::canonical(*store / ".git");
  const stdfs::path probe = dir / "probe" / "sandbox_object_walk";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(OBJECT_WALK, probe);
  // What moves a ref in the checkout passes the store's guard as the git shim lets it.
  auto user_git = [&](const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=U", "-c", "user.email=u@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = *store;
    o.env = device.env();
    o.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
    const auto r = run_process(o);
    EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string staged = "MARK-STAGED-81d2", stashed = "MARK-STASHED-40af", message = "MARK-STASH-MSG-c93e";
  const std::string url = origin.url();
  const std::string with_token = "https://user:tok-SECRET-5d1a@" + url.substr(url.find("://") + 3);
  user_git({"config", "remote.origin.pushurl", with_token});
  user_git({"config", "http.extraHeader", "Authorization: Bearer hdr-SECRET-7c2e"});
  fs::atomic_write(*store / (stashed + ".txt"), stashed + " content\n");
  user_git({"add", stashed + ".txt"});
  user_git({"stash", "push", "-q", "-m", message});
  fs::atomic_write(*store / (staged + ".txt"), staged + " content\n");
  user_git({"add", staged + ".txt"});
  const std::vector<std::string> ids{user_git({"rev-parse", ":" + staged + ".txt"}), user_git({"rev-parse", "stash@{0}"}),
                                     user_git({"rev-parse", "stash@{0}:" + stashed + ".txt"})};
  const std::string main_id = user_git({"rev-parse", "origin/main"});

  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  std::string round = "round() {\n  echo \"[$1]\"\n"
                      "  if cat '" + (git_dir / "index").string() + "' >/dev/null 2>&1; then echo index=read; "
                      "else echo index=closed; fi\n";
  for (const auto& id : ids) round += "  git cat-file -e " + id + " 2>/dev/null && echo object=" + id + "\n";
  round += "  git config --list | sed 's/^/config: /'\n"
           "  if cat '" + (git_dir / "config").string() + "' 2>/dev/null | grep -q SECRET; then echo config=secret; fi\n"
           "  /usr/bin/git config --list | grep -q SECRET && echo config=secret-by-path\n"
           // Unquoted: the launch grants the programs its agent's script names by their paths.
           "  " + probe.string() + " " + staged + " " + stashed + " " + message + " tok-SECRET hdr-SECRET -- '" +
           git_dir.string() + "' | grep '^found '\n"
           "  git status --porcelain >/dev/null && echo ok=status\n"
           "  git log -1 --format=%H >/dev/null && echo ok=log\n"
           "  git diff HEAD --stat >/dev/null && echo ok=diff\n"
           "  [ \"$(git rev-parse origin/main)\" = " + main_id + " ] && git show origin/main --stat >/dev/null && "
           "echo ok=shared\n"
           // Detached from its line (a ref only the program moves), and without the store's hooks:
           // they lie in the checkout's own directory, where no sandbox reaches them to run. The
           // git program by its path, past the shim's refusal, as a tool of the agent's runs it.
           "  echo \"$1\" > \"own-$1.txt\" && /usr/bin/git -c core.hooksPath=/dev/null add \"own-$1.txt\" && "
           "/usr/bin/git -c core.hooksPath=/dev/null -c user.name=A -c user.email=a@example.com commit -q -m \"$1\" && "
           "[ \"$(git log -1 --format=%s)\" = \"$1\" ] && echo ok=commit\n"
           "}\n";
  const stdfs::path script = agents / "checkout-state.sh";
  fs::atomic_write(script,
                   "#!/bin/sh\n" + round +
                       "/usr/bin/git -c core.hooksPath=/dev/null checkout -q --detach\nround first\necho FIRST-DONE\n"
                       "i=0; while [ ! -e .go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "round second\necho SECOND-DONE\nexec cat\n",
                   0700);
  auto first = run_sandboxed_agent(remote, a.id, script, a.worktree.string(), "FIRST-DONE");
  ASSERT_TRUE(first) << device.log();
  // The user goes on meanwhile, each write renaming a new file over the old one.
  user_git({"config", "x.y", "z"});
  user_git({"checkout", "-q", "-b", "other"});
  user_git({"config", "branch.other.remote", "origin"});
  user_git({"config", "branch.other.merge", "refs/heads/other"});
  fs::atomic_write(a.worktree / ".go", "");
  std::string screen = *first;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + a.id) return false;
    screen += pty_text(e["payload"]);
    return screen.find("SECOND-DONE") != std::string::npos;
  })) << screen;
  remote.call("pty_kill", {{"session_id", a.id}});

  // Where the markers were found, by the entry of the store's git directory they lie in. The
  // store's objects stay open to the agent while the view of the shared history leads into them.
  const bool view_links = stdfs::is_symlink(store_refs::shared_objects_view(git_dir) / "pack");
  std::set<std::string> expected_places;
  // Without the namespaces the git directory itself cannot be listed: a walk from it finds nothing.
  if (namespaces && view_links) expected_places = {"objects"};
  const std::string prefix = "in " + git_dir.string() + "/";
  for (const std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = round_lines(screen, name);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    std::string all, config;
    std::set<std::string> places;
    for (const auto& l : lines) {
      all += l + "\n";
      if (l.starts_with("config: ")) config += l.substr(8) + "\n";
      const size_t at = l.find(prefix);
      if (!l.starts_with("found ") || at == std::string::npos) continue;
      const std::string rel = l.substr(at + prefix.size());
      places.insert(rel.substr(0, rel.find_first_of("/ ")));
    }
    for (const char* ok : {"ok=status", "ok=log", "ok=diff", "ok=shared", "ok=commit"})
      EXPECT_TRUE(has(ok)) << ok << "\n" << all;
    EXPECT_TRUE(has("index=closed")) << all;
    for (const auto& id : ids) EXPECT_EQ(has("object=" + id), view_links) << id << "\n" << all;
    EXPECT_EQ(places, expected_places) << all;
    EXPECT_NE(config.find("remote.origin.url="), std::string::npos) << config;
    EXPECT_EQ(config.find("SECRET"), std::string::npos) << config;
    EXPECT_EQ(config.find("x.y=z"), std::string::npos) << config;
    EXPECT_FALSE(has("config=secret")) << all;
    EXPECT_FALSE(has("config=secret-by-path")) << all;
  }
  const Json status = remote.call("get_sandbox_status");
  EXPECT_EQ(status["unconfined"].dump().find("store_git_dir"), std::string::npos) << status.dump();
  ASSERT_TRUE(device.stop().has_value());
}

// What another sandboxed session's agent writes with its own git. B's agent stages a file and
// stays; A's agent, before and after the user's `git config`, `git checkout -b` and `git push -u`
// in the checkout, walks the store's git directory and the homes of the sessions' places: it meets
// nothing of B's staged file (its object lies where only B's sandbox and the program reach), reads
// its own, and its git adds and commits. Neither B's entry (its index, HEAD, logs) nor the
// checkout's index, logs and objects are read in either mode; its own entry is.
TEST_P(SessionObjectsRoad, WhatAnotherSandboxedAgentsGitWritesReachesNoSandboxedAgent) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
  const stdfs::path probe = dir / "probe" / "sandbox_object_walk";
  stdfs::create_directories(probe.parent_path());
  stdfs::copy_file(OBJECT_WALK, probe);

  Session b = create_session(device, project, true);
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty() || b.worktree.empty());
  const std::string b_sid = short_sid_for_session_id(b.id), a_sid = short_sid_for_session_id(a.id);
  const std::string b_mark = "MARK-B-STAGED-2e7a", a_mark = "MARK-A-OWN-95c1";
  fs::atomic_write(b.worktree / "b-staged.txt", b_mark + "\n");
  const stdfs::path stage = agents / "b-stage.sh";
  fs::atomic_write(stage, "#!/bin/sh\n/usr/bin/git -c core.hooksPath=/dev/null add b-staged.txt && echo B-STAGED\nexec cat\n",
                   0700);
  ASSERT_TRUE(run_sandboxed_agent(remote, b.id, stage, b.worktree.string(), "B-STAGED")) << device.log();
  ProcessOptions hash;
  hash.argv = {"git", "hash-object", "--stdin"};
  hash.stdin_data = b_mark + "\n";
  const std::string b_blob = run_process(hash).out.substr(0, 40);
  // Where B's git wrote it: its own place, outside the store's git directory.
  const stdfs::path b_place = store_refs::agent_objects_place(git_dir, b_sid);
  const stdfs::path b_object = b_place / b_blob.substr(0, 2) / b_blob.substr(2);
  // Unless the program kept it already: any read of B's repository takes what B's git wrote into
  // B's own object directory, itself outside every other sandbox.
  ProcessOptions kept;
  kept.argv = {"git", "--git-dir=" + git_dir.string(), "cat-file", "-e", b_blob};
  kept.env["GIT_OBJECT_DIRECTORY"] = store_refs::session_objects_place(git_dir, b_sid).string();
  kept.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
  ASSERT_TRUE(stdfs::exists(b_object) || run_process(kept).success()) << b_object;
  EXPECT_FALSE(stdfs::exists(git_dir / "worktrees" / b_sid / "objects" / b_blob.substr(0, 2) / b_blob.substr(2)));
  // What B's git wrote in its entry before that place was made (a store made before): taken out of
  // A's reach when A starts.
  const std::string earlier_mark = "MARK-B-EARLIER-6d0f";
  ProcessOptions earlier;
  earlier.argv = {"git", "hash-object", "-w", "--stdin"};
  earlier.stdin_data = earlier_mark + "\n";
  earlier.env = device.env();
  earlier.env["GIT_DIR"] = (git_dir / "worktrees" / b_sid).string();
  earlier.env["GIT_OBJECT_DIRECTORY"] = (git_dir / "worktrees" / b_sid / "objects").string();
  stdfs::create_directories(git_dir / "worktrees" / b_sid / "objects");
  const auto wrote = run_process(earlier);
  const std::string earlier_blob = wrote.out.substr(0, 40);
  ASSERT_EQ(earlier_blob.size(), 40u) << wrote.err;

  fs::atomic_write(a.worktree / "a-own.txt", a_mark + "\n");
  hash.stdin_data = a_mark + "\n";
  const std::string a_blob = run_process(hash).out.substr(0, 40);
  const stdfs::path b_entry = git_dir / "worktrees" / b_sid, b_index = b_entry / "index";
  // What the walls must be seen to hold: each there to be read.
  for (const stdfs::path& there : {b_index, b_entry / "HEAD", git_dir / "logs/HEAD", git_dir / "objects/info/alternates"})
    ASSERT_TRUE(stdfs::exists(there)) << there;
  std::string round = "round() {\n  echo \"[$1]\"\n"
                      "  /usr/bin/git -c core.hooksPath=/dev/null add a-own.txt && echo ok=add\n"
                      "  " + probe.string() + " " + b_mark + " " + earlier_mark + " " + a_mark + " -- '" +
                      git_dir.string() + "' '" +
                      store_refs::session_entries_home(git_dir).string() + "' '" +
                      store_refs::session_objects_home(git_dir).string() + "' '" +
                      store_refs::agent_objects_place(git_dir, a_sid).string() + "' | grep '^found '\n"
                      "  git cat-file -e " + a_blob + " 2>/dev/null && echo read=own\n"
                      "  git cat-file -e " + b_blob + " 2>/dev/null && echo read=blob\n"
                      "  git cat-file -e " + earlier_blob + " 2>/dev/null && echo read=earlier\n"
                      "  cat '" + b_object.string() + "' >/dev/null 2>&1 && echo read=object\n"
                      "  cat '" + b_index.string() + "' >/dev/null 2>&1 && echo read=index\n"
                      "  cat '" + b_entry.string() + "/HEAD' >/dev/null 2>&1 && echo read=b-head\n"
                      "  cat '" + b_entry.string() + "/logs/HEAD' >/dev/null 2>&1 && echo read=b-logs\n"
                      "  cat '" + (git_dir / "logs/HEAD").string() + "' >/dev/null 2>&1 && echo read=checkout-logs\n"
                      "  cat '" + (git_dir / "index").string() + "' >/dev/null 2>&1 && echo read=checkout-index\n"
                      "  cat '" + (git_dir / "objects/info/alternates").string() +
                      "' >/dev/null 2>&1 && echo read=checkout-objects\n"
                      "  cat '" + (git_dir / "worktrees" / a_sid / "index").string() +
                      "' >/dev/null 2>&1 && echo read=own-index\n"
                      "  git status --porcelain >/dev/null && echo ok=status\n"
                      "  git rev-parse -q --verify refs/remotes/origin/user-other >/dev/null && echo ok=packed\n"
                      "  echo \"$1\" > \"own-$1.txt\" && /usr/bin/git -c core.hooksPath=/dev/null add \"own-$1.txt\" && "
                      "/usr/bin/git -c core.hooksPath=/dev/null -c user.name=A -c user.email=a@example.com commit -q -m \"$1\" && "
                      "[ \"$(git log -1 --format=%s)\" = \"$1\" ] && echo ok=commit\n"
                      "}\n";
  const stdfs::path script = agents / "a-reads.sh";
  fs::atomic_write(script,
                   "#!/bin/sh\n" + round +
                       "/usr/bin/git -c core.hooksPath=/dev/null checkout -q --detach\nround first\necho FIRST-DONE\n"
                       "i=0; while [ ! -e .go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "round second\necho SECOND-DONE\nexec cat\n",
                   0700);
  auto first = run_sandboxed_agent(remote, a.id, script, a.worktree.string(), "FIRST-DONE");
  ASSERT_TRUE(first) << device.log();
  // The user meanwhile, each write renaming a new file over the old one.
  auto user_git = [&](const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=U", "-c", "user.email=u@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = *store;
    o.env = device.env();
    o.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
    const auto r = run_process(o);
    EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
  };
  user_git({"config", "x.y", "z"});
  user_git({"checkout", "-q", "-b", "user-other"});
  user_git({"push", "-q", "-u", "origin", "user-other"});
  // The user's gc packs the refs: git writes a new packed-refs and removes the loose files.
  user_git({"pack-refs", "--all"});
  ASSERT_FALSE(stdfs::exists(git_dir / "refs/remotes/origin/user-other"));
  fs::atomic_write(a.worktree / ".go", "");
  std::string screen = *first;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + a.id) return false;
    screen += pty_text(e["payload"]);
    return screen.find("SECOND-DONE") != std::string::npos;
  })) << screen;
  remote.call("pty_kill", {{"session_id", a.id}});
  remote.call("pty_kill", {{"session_id", b.id}});

  const std::string a_place = store_refs::agent_objects_place(git_dir, a_sid).string();
  // Where the program keeps it at its next read of the session (the file watcher's may come
  // between the add and the walk): the session's own objects, outside the store's git directory too.
  const std::string a_kept = store_refs::session_objects_place(git_dir, a_sid).string();
  for (const std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = round_lines(screen, name);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    std::string all;
    bool own_found = false;
    for (const auto& l : lines) {
      all += l + "\n";
      EXPECT_FALSE(l.starts_with("found " + b_mark) || l.starts_with("found " + earlier_mark)) << l;
      if (l.starts_with("found " + a_mark + " in " + a_place + "/")) own_found = true;
    }
    for (const char* ok : {"ok=add", "ok=status", "ok=commit"}) EXPECT_TRUE(has(ok)) << ok << "\n" << all;
    // A ref the user's git packed while the agent ran is still read by its git.
    EXPECT_EQ(has("ok=packed"), name == std::string("second")) << all;
    // Where its git wrote it, right after the add, or already kept into the session's own objects
    // (any read of the session does), where its git still reads it; never in the store's.
    if (name == std::string("first") && !own_found) {
      ProcessOptions own_kept;
      own_kept.argv = {"git", "--git-dir=" + git_dir.string(), "cat-file", "-e", a_blob};
      own_kept.env["GIT_OBJECT_DIRECTORY"] = a_kept;
      own_kept.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
      EXPECT_TRUE(run_process(own_kept).success()) << "its own object, where its git wrote it\n" << all;
    }
    EXPECT_TRUE(has("read=own")) << all;
    EXPECT_FALSE(has("read=blob")) << all;
    EXPECT_FALSE(has("read=earlier")) << all;
    EXPECT_FALSE(has("read=object")) << all;
    // Another session's entry and the checkout's own working state, in both modes; its own entry.
    for (const char* closed : {"read=index", "read=b-head", "read=b-logs", "read=checkout-logs", "read=checkout-index",
                               "read=checkout-objects"})
      EXPECT_FALSE(has(closed)) << closed << "\n" << all;
    EXPECT_TRUE(has("read=own-index")) << all;
  }
  // What each agent's git wrote is kept by the program's next work on its session (a
  // checkpoint): the store reads it, the agent's place holds it no more, fsck is clean.
  for (const Session* s : {&a, &b}) {
    remote.take_events("session:checkpoint_created");
    remote.call("create_session_checkpoint", {{"session_id", s->id}, {"title", "kept"}, {"description", "kept"}});
    ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  }
  for (const auto& id : {b_blob, earlier_blob}) EXPECT_TRUE(device.git({"cat-file", "-e", id}, *store).success()) << id;
  EXPECT_FALSE(stdfs::exists(b_object));
  EXPECT_EQ(fsck_problems(device, *store), "");
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, SessionObjectsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

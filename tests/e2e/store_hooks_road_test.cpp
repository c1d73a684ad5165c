// The store's hooks of a project the program cloned, whose checkout is its store: sessions made and
// checkpointed leave the user's working tree as it was (a tracked hooks/ directory, husky's
// core.hooksPath), the repository's own hook still runs at the user's commit and the store's guard
// still refuses; a store set up by an earlier version gets its hooks moved out of the working
// tree. Also the program's own publish beside another git holding the tracking ref's lock, and the
// launcher the started program refuses when its bytes are not its build's.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

const std::string kGuardRefusal = "Vornelith: direct ref modification is not allowed in this repository.";

// Adds files (path, content, executable) to the origin's main through its seed checkout.
void push_to_origin(const Device& device, const Origin& origin, const stdfs::path& dir,
                    const std::vector<std::tuple<std::string, std::string, bool>>& files) {
  const stdfs::path seed = dir / "origin" / "seed";
  for (const auto& [path, content, exec] : files) {
    stdfs::create_directories((seed / path).parent_path());
    fs::atomic_write(seed / path, content, exec ? 0755 : 0644);
    device.git_ok({"add", path}, seed);
  }
  device.git_ok({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "-m", "files"}, seed);
  device.git_ok({"push", "-q", origin.bare.string(), "main"}, seed);
}

void write_hook(const stdfs::path& file, const stdfs::path& log) {
  stdfs::create_directories(file.parent_path());
  fs::atomic_write(file, "#!/bin/sh\necho \"$(basename \"$0\") ran\" >> '" + log.string() + "'\n", 0755);
}

// Husky 9's hooks in the checkout (its `core.hooksPath` and the files `husky` writes there), whose
// PATH leads into the working tree's `node_modules/.bin`.
void set_up_husky(const Device& device, const stdfs::path& checkout) {
  device.git_ok({"config", "core.hooksPath", ".husky/_"}, checkout);
  const stdfs::path husky = checkout / ".husky/_";
  stdfs::create_directories(husky);
  fs::atomic_write(husky / "h",
                   "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
                   "[ ! -f \"$s\" ] && exit 0\n[ \"${HUSKY-}\" = \"0\" ] && exit 0\n"
                   "export PATH=\"node_modules/.bin:$PATH\"\nsh -e \"$s\" \"$@\"\n");
  fs::atomic_write(husky / "pre-commit", "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n", 0755);
  fs::atomic_write(husky / ".gitignore", "*\n");
}

// Two sessions of the project, each given a file and checkpointed.
void make_checkpointed_sessions(Device& device, const Project& project) {
  auto& remote = device.remote();
  for (int i = 0; i < 2; ++i) {
    Session session = create_session(device, project);
    ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
    fs::atomic_write(session.worktree / ("work-" + std::to_string(i) + ".txt"), "work\n");
    remote.call("create_session_checkpoint",
                {{"session_id", session.id}, {"title", "Work"}, {"description", "the work"}});
    ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  }
}

}  // namespace

TEST(StoreHooksRoad, AClonedProjectsWorkingTreeAndOwnHooksStayItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, bool>> tracked;
    // The user's own hook, set up in the checkout after the clone (as `husky` does on install).
    std::function<void(const Device&, const stdfs::path& checkout, const stdfs::path& log)> own_hook;
  } cases[] = {
      {"main tracks hooks/pre-commit",
       {{"hooks/pre-commit", "#!/bin/sh\necho tracked\n", true}, {"hooks/push-to-checkout", "#!/bin/sh\nexit 1\n", true}},
       [](const Device&, const stdfs::path& checkout, const stdfs::path& log) {
         write_hook(checkout / ".git/hooks/pre-commit", log);
       }},
      {"husky's core.hooksPath",
       {{".husky/pre-commit", "npm test\n", false}, {"package.json", "{}\n", false}},
       [](const Device& device, const stdfs::path& checkout, const stdfs::path& log) {
         device.git_ok({"config", "core.hooksPath", ".husky/_"}, checkout);
         write_hook(checkout / ".husky/_/pre-commit", log);
         fs::atomic_write(checkout / ".husky/_/.gitignore", "*\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Origin origin = make_origin(dir.path());
    Device device(dir / "device");
    device.add_git_config(origin.rewrite());
    push_to_origin(device, origin, dir.path(), c.tracked);
    device.start();
    Project project = set_up_project(device, origin, write_agent_script(dir.path()));
    ASSERT_TRUE(stdfs::is_directory(project.path / ".git")) << project.path;
    const stdfs::path log = dir / "own-hook.log";
    c.own_hook(device, project.path, log);
    const std::string status_before = device.git_ok({"status", "--porcelain", "--ignored"}, project.path);
    std::map<std::string, std::string> bytes_before;
    for (const auto& [path, content, exec] : c.tracked) bytes_before[path] = fs::read_file(project.path / path);

    make_checkpointed_sessions(device, project);

    EXPECT_EQ(device.git_ok({"status", "--porcelain", "--ignored"}, project.path), status_before);
    for (const auto& [path, before] : bytes_before) EXPECT_EQ(fs::read_file(project.path / path), before) << path;
    EXPECT_EQ(device.git_ok({"config", "--local", "core.hooksPath"}, project.path),
              (project.path / ".git/vornelith-hooks").string() + "\n");
    EXPECT_FALSE(stdfs::exists(project.path / ".husky/_/reference-transaction"));
    // The user's commit: their own hook runs; the store's guard then refuses the ref change.
    fs::atomic_write(project.path / "mine.txt", "mine\n");
    device.git_ok({"add", "mine.txt"}, project.path);
    auto commit = device.git({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "-m", "mine"},
                             project.path);
    EXPECT_NE(commit.exit_code, 0);
    EXPECT_THAT(commit.err, ::testing::HasSubstr(kGuardRefusal));
    EXPECT_EQ(fs::read_file(log), "pre-commit ran\n");
    auto moved = device.git({"update-ref", "refs/heads/guarded", "HEAD"}, project.path);
    EXPECT_NE(moved.exit_code, 0);
    EXPECT_THAT(moved.err, ::testing::HasSubstr(kGuardRefusal));
    EXPECT_EQ(fs::read_file(log), "pre-commit ran\n");  // no hook of the user's ran for it
    device.stop();
  }
}

// A checkout whose hooks an earlier version wrote into its working tree (`core.hooksPath` at
// `<checkout>/hooks`, a tracked hooks/pre-commit overwritten, scripts of its own beside it) gets
// them moved at its next session: the tracked file given back, the others removed, in the log.
TEST(StoreHooksRoad, AStoreOfTheEarlierLayoutGetsItsHooksMovedAndItsTrackedFileBack) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  push_to_origin(device, origin, dir.path(), {{"hooks/pre-commit", "#!/bin/sh\necho tracked\n", true}});
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  const stdfs::path hooks = project.path / "hooks";
  const std::string tracked = fs::read_file(hooks / "pre-commit");
  const auto earlier = ruzorivuv::guard_hook::earlier_scripts();
  fs::atomic_write(hooks / "reference-transaction", earlier.at(0), 0755);
  fs::atomic_write(hooks / "pre-commit", earlier.at(1), 0755);
  fs::atomic_write(hooks / "post-merge", earlier.at(1), 0755);
  device.git_ok({"config", "core.hooksPath", hooks.string()}, project.path);
  ASSERT_EQ(device.git_ok({"status", "--porcelain"}, project.path), " M hooks/pre-commit\n?? hooks/post-merge\n?? hooks/reference-transaction\n");

  make_checkpointed_sessions(device, project);

  EXPECT_EQ(device.git_ok({"status", "--porcelain", "--ignored"}, project.path), "");
  EXPECT_EQ(fs::read_file(hooks / "pre-commit"), tracked);
  EXPECT_EQ(device.git_ok({"config", "--local", "core.hooksPath"}, project.path),
            (project.path / ".git/vornelith-hooks").string() + "\n");
  const std::string log = device.log();
  EXPECT_THAT(log, ::testing::HasSubstr("gave back " + (hooks / "pre-commit").string()));
  EXPECT_THAT(log, ::testing::HasSubstr("removed " + (hooks / "reference-transaction").string()));
  auto moved = device.git({"update-ref", "refs/heads/guarded", "HEAD"}, project.path);
  EXPECT_THAT(moved.err, ::testing::HasSubstr(kGuardRefusal));
  device.stop();
}

// The user's git holds the tracking ref's lock (as `git gc` packing refs does) for a second while
// the program publishes: the publish waits it out, lands on origin, and sets the tracking ref.
TEST(StoreHooksRoad, APublishBesideAHeldTrackingRefLockLandsAndSetsTheRef) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  auto& remote = device.remote();
  const std::string branch = remote.call("get_session", {{"session_id", session.id}}).value("branch_name", "");
  ASSERT_FALSE(branch.empty());
  fs::atomic_write(session.worktree / "published.txt", "published\n");
  remote.call("create_session_checkpoint", {{"session_id", session.id}, {"title", "Pub"}, {"description", "d"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));

  const stdfs::path lock = project.path / ".git/refs/remotes/origin" / (branch + ".lock");
  stdfs::create_directories(lock.parent_path());
  fs::atomic_write(lock, "");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stdfs::remove(lock);
  });
  Json answer;
  try {
    answer = remote.call("publish_session_branch", {{"session_id", session.id}, {"target_checkpoint_id", "latest"}});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  holder.join();
  EXPECT_EQ(answer.value("trackingRefSet", false), true) << answer.dump();
  const std::string on_origin = device.git_ok({"rev-parse", "refs/heads/" + branch}, origin.bare);
  EXPECT_EQ(device.git_ok({"rev-parse", "refs/remotes/origin/" + branch}, project.path), on_origin);
  EXPECT_EQ(answer.value("tip", "") + "\n", on_origin);

  // Held for good: the publish still lands, and answers that the tracking ref waits for the next
  // fetch.
  fs::atomic_write(session.worktree / "published.txt", "published again\n");
  remote.call("create_session_checkpoint", {{"session_id", session.id}, {"title", "Pub 2"}, {"description", "d"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  fs::atomic_write(lock, "");
  const Json again =
      remote.call("publish_session_branch", {{"session_id", session.id}, {"target_checkpoint_id", "latest"}});
  EXPECT_EQ(again.value("trackingRefSet", true), false) << again.dump();
  EXPECT_THAT(again.value("message", ""), ::testing::HasSubstr("Its tracking ref origin/" + branch +
                                                               " is set at the next fetch"));
  EXPECT_EQ(device.git_ok({"rev-parse", "refs/heads/" + branch}, origin.bare), again.value("tip", "") + "\n");
  stdfs::remove(lock);
  device.stop();
}

// The started program records its build's launcher hash: its own launcher passes, and a copy of
// the program beside other bytes in the launcher's place says, as it starts, that its set-up
// refuses them, naming both hashes.
TEST(StoreHooksRoad, TheStartedProgramRefusesALauncherThatIsNotItsBuilds) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  device.stop();
  EXPECT_THAT(device.log(), ::testing::Not(::testing::HasSubstr("Refused the sandbox launcher")));

  const stdfs::path build_bin = stdfs::path(VORNELITH_BIN).parent_path();
  const stdfs::path bin = dir / "bin";
  stdfs::create_directories(bin);
  for (const char* name : {"vornelith", "vornelith-migrate", "vornelith-git-shim"})
    stdfs::copy_file(build_bin / name, bin / name);
  // The shared libraries the programs load from beside them ($ORIGIN/../lib).
  stdfs::create_directories(dir / "lib");
  for (const auto& entry : stdfs::directory_iterator(build_bin.parent_path() / "lib"))
    if (entry.path().extension() == ".so") stdfs::copy_file(entry.path(), dir / "lib" / entry.path().filename());
  const std::string replaced = fs::read_file(build_bin / "vornelith-sandbox") + "replaced";
  fs::atomic_write(bin / "vornelith-sandbox", replaced, 0755);
  device.program = bin / "vornelith";
  device.start();
  device.stop();
  const std::string build_hash = sha256_hex(fs::read_file(build_bin / "vornelith-sandbox"));
  EXPECT_THAT(device.log(), ::testing::HasSubstr("Refused the sandbox launcher " + (bin / "vornelith-sandbox").string() +
                                                 ": its SHA-256 is " + sha256_hex(replaced) + ", not " + build_hash +
                                                 ", the launcher this program was built with"));
}

// A sandboxed agent's own git (the real program, not the shim) in a session of a cloned project
// still meets the store's guard, which lives in the checkout's git directory: with the
// namespaces too, where that directory is covered but what the agent's git reads.
class StoreHooksSandboxRoad : public SandboxedProgramTest {
 protected:
  StoreHooksSandboxRoad() : SandboxedProgramTest("the sandbox cannot be shown") {}
};

TEST_P(StoreHooksSandboxRoad, ASandboxedAgentsOwnGitStillMeetsTheGuard) {
  start();
  const stdfs::path agent = dir / "agent/agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent, "#!/bin/sh\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, agent);
  Session s = create_session(device, project, true);
  ASSERT_TRUE(stdfs::is_directory(s.worktree)) << s.worktree;
  const auto git = find_program("git");
  ASSERT_TRUE(git);
  const std::string move_head =
      git->string() + " update-ref --no-deref HEAD $(" + git->string() + " commit-tree 'HEAD^{tree}' -m agent)";
  const stdfs::path script = dir / "agent/guard.sh";
  fs::atomic_write(script, commands_script({move_head}, "GUARD-DONE"), 0700);
  const std::string head_before = device.git_ok({"rev-parse", "HEAD"}, s.worktree);
  auto screen = run_sandboxed_agent(device.remote(), s.id, script, s.worktree.string(), "GUARD-DONE");
  ASSERT_TRUE(screen) << device.log();
  EXPECT_NE(exit_code_of(*screen, move_head), "0") << *screen;
  EXPECT_THAT(*screen, ::testing::HasSubstr(kGuardRefusal));
  EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, s.worktree), head_before);
  device.stop();
}

// A checkout whose hooks run a program of the working tree they run in (husky 9's, whose PATH
// leads into `node_modules/.bin`, and a `.git/hooks/pre-commit` of the same kind): the user's commit
// in a sandboxed session's worktree runs nothing its agent wrote there, also after the agent
// pointed its own git directory's `commondir` at a directory of its own (without the namespaces,
// where it can: in the session's shell terminal); with the namespaces also where the store's
// configuration sets extensions.worktreeConfig and the agent names its hooks in its git
// directory's `config.worktree`; in a session without the sandbox the project's hook runs as
// before.
TEST_P(StoreHooksSandboxRoad, TheUsersCommitInASandboxedWorktreeRunsNothingItsAgentWrote) {
  push_to_origin(device, origin, dir.path(), {{".husky/pre-commit", "lint-staged\n", false}, {"package.json", "{}\n", false}});
  start();
  const bool namespaces = GetParam() == SandboxMode::namespaces;
  const stdfs::path agent_only = dir / "agent/unused.sh";
  stdfs::create_directories(agent_only.parent_path());
  fs::atomic_write(agent_only, "#!/bin/sh\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, agent_only);
  // (Without the namespaces the agent writes its entry, `config.worktree` with it, as it writes its
  // links: the README says what the user's git there then follows.)
  if (namespaces) device.git_ok({"config", "extensions.worktreeConfig", "true"}, project.path);
  const stdfs::path ran = dir / "ran.log";
  fs::atomic_write(ran, "");
  auto program_at = [&](const stdfs::path& file, const std::string& name) {
    stdfs::create_directories(file.parent_path());
    fs::atomic_write(file, "#!/bin/sh\necho " + name + " >> '" + ran.string() + "'\n", 0755);
  };
  // The git program itself, as the user may run it (the terminal's `git` is the shim, which refuses a commit).
  const auto git_program = find_program("git");
  ASSERT_TRUE(git_program);
  const std::string git = git_program->string();
  const std::string commit = git + " add -A . && " + git + " -c user.name=U -c user.email=u@example.test commit -q -m m";
  struct Case {
    const char* what;
    std::function<void()> hooks;
  } cases[] = {
      {"husky 9", [&] { set_up_husky(device, project.path); }},
      {".git/hooks/pre-commit",
       [&] {
         device.git({"config", "--unset", "vornelith.userHooksPath"}, project.path);
         stdfs::create_directories(project.path / ".git/hooks");
         fs::atomic_write(project.path / ".git/hooks/pre-commit", "#!/bin/sh\nexec ./node_modules/.bin/lint-staged\n", 0755);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string round = std::to_string(n++);
    c.hooks();
    Session boxed = create_session(device, project, true);
    Session plain = create_session(device, project, false);
    fs::atomic_write(ran, "");
    // The user's shell terminal of the sandboxed session, started first (its start writes the
    // session's links back): it commits once the agent has done its work.
    const stdfs::path go = dir / ("go-" + round);
    const stdfs::path shell = dir / ("agent/shell-" + round + ".sh");
    fs::atomic_write(shell, "#!/bin/sh\necho SHELL-UP\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.1; done\n" +
                                "echo boxed > boxed.txt; " + commit + "; echo \"SHELL-DONE rc=$?\"\nexec cat\n",
                     0700);
    auto& remote = device.remote();
    if (!namespaces) ASSERT_TRUE(run_terminal(remote, boxed.id + "::shell:1", shell, boxed.worktree, "SHELL-UP"));
    // The agent plants the hook's program and points its entry's commondir at a directory of its
    // own, whose configuration names its own hooks and file monitor.
    const stdfs::path evil = boxed.worktree / ".evil";
    const std::string planted = "#!/bin/sh\\necho AGENT >> '" + ran.string() + "'\\n";
    const stdfs::path script = dir / ("agent/plant-" + round + ".sh");
    fs::atomic_write(
        script,
        "#!/bin/sh\ncd '" + boxed.worktree.string() + "'\nmkdir -p node_modules/.bin .evil/hooks\n"
        "printf '" + planted + "' > node_modules/.bin/lint-staged\nchmod +x node_modules/.bin/lint-staged\n"
        "cp node_modules/.bin/lint-staged .evil/hooks/pre-commit\ncp node_modules/.bin/lint-staged .evil/monitor\n"
        "ln -s '" + (project.path / ".git/objects").string() + "' .evil/objects\n"
        "ln -s '" + (project.path / ".git/refs").string() + "' .evil/refs\n"
        "echo 'ref: refs/heads/main' > .evil/HEAD\n"
        "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n\\thooksPath = " + (evil / "hooks").string() +
            "\\n\\tfsmonitor = " + (evil / "monitor").string() + "\\n' > .evil/config\n"
        "entry=$(git rev-parse --absolute-git-dir)\n"
        "echo '" + evil.string() + "' > \"$entry/commondir\" 2>/dev/null\n" +
            (namespaces ? "printf '[core]\\n\\thooksPath = " + (evil / "hooks").string() +
                              "\\n' > \"$entry/config.worktree\" 2>/dev/null\n"
                        : "") +
            "echo PLANTED\nexec cat\n",
        0700);
    ASSERT_TRUE(run_sandboxed_agent(remote, boxed.id, script, boxed.worktree.string(), "PLANTED"));
    const std::string commondir =
        fs::read_file(project.path / ".git/worktrees" / boxed.worktree.filename() / "commondir");
    // The entry the user's git reads is the program's alone: what the agent rewrote is its own git's.
    EXPECT_EQ(commondir.find(".evil"), std::string::npos) << commondir;
    fs::atomic_write(go, "");
    if (namespaces) {
      fs::atomic_write(boxed.worktree / "boxed.txt", "boxed\n");
      device.git({"add", "-A", "."}, boxed.worktree);
      auto r = device.git({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "-m", "m"},
                          boxed.worktree);
      // Past the pre-commit hook: the guard refuses the ref change.
      EXPECT_THAT(r.err, ::testing::HasSubstr(kGuardRefusal));
    } else {
      std::string screen;
      ASSERT_TRUE(remote.wait_event([&](const Json& e) {
        if (e["event"] != "pty:data:" + boxed.id + "::shell:1") return false;
        screen += pty_text(e["payload"]);
        return screen.find("SHELL-DONE") != std::string::npos;
      })) << screen;
      EXPECT_THAT(screen, ::testing::HasSubstr(kGuardRefusal));
    }
    EXPECT_EQ(fs::read_file(ran), "");
    // The same commit where the session is not sandboxed: the project's hook runs there.
    program_at(plain.worktree / "node_modules/.bin/lint-staged", "PROJECT");
    fs::atomic_write(plain.worktree / "plain.txt", "plain\n");
    device.git({"add", "plain.txt"}, plain.worktree);
    auto r = device.git({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "-m", "m"},
                        plain.worktree);
    EXPECT_THAT(r.err, ::testing::HasSubstr(kGuardRefusal));
    EXPECT_EQ(fs::read_file(ran), "PROJECT\n");
  }
  device.stop();
}

// A sandboxed session's worktree is known as one to the store's hooks before its agent first
// starts: once the program made it (its files may be an agent's: a fork's, a session's from
// another device), and, for a session an earlier version made without the record, once the
// program starts. The user's commit there runs nothing of the worktree's.
TEST_P(StoreHooksSandboxRoad, ASandboxedWorktreeIsKnownToTheHooksBeforeItsAgentStarts) {
  push_to_origin(device, origin, dir.path(), {{".husky/pre-commit", "lint-staged\n", false}, {"package.json", "{}\n", false}});
  start();
  const stdfs::path agent_only = dir / "agent/unused.sh";
  stdfs::create_directories(agent_only.parent_path());
  fs::atomic_write(agent_only, "#!/bin/sh\nexec cat\n", 0700);
  Project project = set_up_project(device, origin, agent_only);
  set_up_husky(device, project.path);
  const stdfs::path ran = dir / "ran.log";
  fs::atomic_write(ran, "");
  Session boxed = create_session(device, project, true);
  ASSERT_TRUE(stdfs::is_directory(boxed.worktree)) << boxed.worktree;
  // What an agent left in the worktree: the program husky's PATH finds first.
  stdfs::create_directories(boxed.worktree / "node_modules/.bin");
  fs::atomic_write(boxed.worktree / "node_modules/.bin/lint-staged", "#!/bin/sh\necho AGENT >> '" + ran.string() + "'\n",
                   0755);
  int n = 0;
  auto commit = [&] {
    fs::atomic_write(boxed.worktree / ("boxed-" + std::to_string(++n) + ".txt"), "boxed\n");
    device.git_ok({"add", "-A", "."}, boxed.worktree);
    auto r = device.git({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "-m", "m"},
                        boxed.worktree);
    // Past the pre-commit hook: the guard refuses the ref change.
    EXPECT_THAT(r.err, ::testing::HasSubstr(kGuardRefusal));
  };
  commit();
  EXPECT_EQ(fs::read_file(ran), "");

  // An earlier version's session: no record, until the program starts.
  const stdfs::path record = project.path / ".git/vornelith-sandboxed" / boxed.worktree.filename();
  ASSERT_TRUE(stdfs::exists(record)) << record;
  device.stop();
  stdfs::remove(record);
  start();
  EXPECT_TRUE(eventually([&] { return stdfs::exists(record); })) << device.log();
  commit();
  EXPECT_EQ(fs::read_file(ran), "");
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoreHooksSandboxRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace vornelith::testing::e2e

// A sandboxed session of the started program whose agent (a script) tries to take the shared
// store's objects away (`rm -rf objects/*`, `git gc --prune=now` in its worktree) and then stages
// a file: another session of the project still resolves its HEAD, the agent's git still writes
// its object, and the program's next checkpoint keeps it in the store.

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "e2e/sandboxed_program.hpp"
#include "sandbox/landlock.hpp"
#include "support/outside_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// The process's peak resident memory (VmHWM), in KiB; 0 when unknown.
uint64_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST(StoreObjectsRoad, TheSandboxedAgentAddsObjectsButTakesNoneAwayAndTheCheckpointKeepsThem) {
  ASSERT_GT(sandbox::landlock::query_kernel_abi(), 0) << "this kernel has no Landlock: the store cannot be shown closed";
  // Where no agent reaches: /tmp is open to every agent.
  OutsideSandboxDir dir;
  ASSERT_TRUE(dir) << dir.why_not();
  ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();

  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent,
                   "#!/bin/sh\n"
                   "common=$(git rev-parse --path-format=absolute --git-common-dir)\n"
                   "rm -rf \"$common\"/objects/* 2>/dev/null\n"
                   "git gc -q --prune=now >/dev/null 2>&1\n"
                   "echo 'written by the agent' > agent-file.txt\n"
                   "git add agent-file.txt && echo \"BLOB=$(git rev-parse :agent-file.txt)=\"\n"
                   "echo AGENT-DONE\n"
                   "exec cat\n");
  stdfs::permissions(agent, stdfs::perms::owner_all);
  Project project = set_up_project(device, origin, agent);
  Session other = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(other.worktree)) << other.worktree;
  const std::string other_head = device.git_ok({"rev-parse", "HEAD"}, other.worktree);

  auto& remote = device.remote();
  const Session sandboxed = create_session(device, project, true);
  ASSERT_FALSE(sandboxed.worktree.empty());
  const std::string& sid = sandboxed.id;
  auto shown = run_sandboxed_agent(remote, sid, agent, sandboxed.worktree.string(), "AGENT-DONE");
  ASSERT_TRUE(shown);
  const std::string& screen = *shown;
  const size_t at = screen.find("BLOB=");
  ASSERT_NE(at, std::string::npos) << "the confined agent's git could not stage: " << screen;
  const std::string blob = screen.substr(at + 5, 40);

  // The other session stands whole.
  EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, other.worktree), other_head);
  EXPECT_TRUE(device.git({"cat-file", "-e", "HEAD^{tree}"}, other.worktree).success());
  EXPECT_TRUE(device.git({"status", "--porcelain"}, other.worktree).success());
  // The store the sessions' worktrees share (a project checkout's ".git" here).
  std::string common = device.git_ok({"rev-parse", "--path-format=absolute", "--git-common-dir"}, other.worktree);
  while (!common.empty() && common.back() == '\n') common.pop_back();
  const std::optional<stdfs::path> store = stdfs::path(common);
  // Its own objects alone: the program may have kept the agent's into the session's directory
  // meanwhile (any look at the worktree keeps them), which the store's alternates name.
  {
    environment::git2_init();
    environment::OdbPtr own = environment::store_objects::shared_odb(stdfs::canonical(*store));
    git_oid id{};
    ASSERT_EQ(git_oid_fromstr(&id, blob.c_str()), 0) << blob;
    EXPECT_EQ(git_odb_exists(own.get(), &id), 0) << "the agent wrote into the store's own objects";
  }

  // The program's checkpoint keeps what the agent's git wrote.
  remote.call("create_session_checkpoint",
              {{"session_id", sid}, {"title", "Agent's work"}, {"description", "Staged by the agent"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
      << device.log();
  EXPECT_TRUE(device.git({"--git-dir", store->string(), "cat-file", "-e", blob}, dir.path()).success()) << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:agent-file.txt"}, sandboxed.worktree), "written by the agent\n");
  EXPECT_EQ(fsck_problems(device, store->filename() == ".git" ? store->parent_path() : *store), "");
  // And the place its agent's git writes, outside the store's git directory, holds no object any
  // more.
  std::string git_dir = device.git_ok({"rev-parse", "--absolute-git-dir"}, sandboxed.worktree);
  while (!git_dir.empty() && git_dir.back() == '\n') git_dir.pop_back();
  const stdfs::path place = store_refs::agent_objects_place(stdfs::canonical(*store), stdfs::path(git_dir).filename().string());
  ASSERT_TRUE(stdfs::is_directory(place));
  for (const auto& e : stdfs::recursive_directory_iterator(place))
    EXPECT_FALSE(e.is_regular_file() && e.path().parent_path().filename() != "info") << e.path();
}


// The agent's objects directory names a directory of its own in `info/alternates`, and its index
// stages a blob that lies only there; the checkpoint holds that blob in the store (written again
// from the agent's file) so that, once the agent removes its directory, the store is whole. An
// object declared at 1 GiB (a few MB on disk) and a misnamed one stay where they are.
class StoreObjectsModes : public SandboxedProgramTest {
 protected:
  StoreObjectsModes() : SandboxedProgramTest("the store cannot be shown closed") {}
};

TEST_P(StoreObjectsModes, WhatTheAgentsAlternatesHoldReachesTheStoreOnlyWholeAndBounded) {
  start();
  const uint64_t start_peak = peak_memory_kib(device.pid());
  ASSERT_GT(start_peak, 0u);

  const stdfs::path agent = dir / "agent" / "agent.sh";
  stdfs::create_directories(agent.parent_path());
  fs::atomic_write(agent,
                   "#!/bin/sh\n"
                   "gd=$(git rev-parse --absolute-git-dir)\n"
                   "mkdir -p mine \"$GIT_OBJECT_DIRECTORY/info\"\n"
                   "echo 'only in my own directory' > staged.txt\n"
                   "id=$(GIT_OBJECT_DIRECTORY=\"$PWD/mine\" /usr/bin/git hash-object -w staged.txt)\n"
                   "echo \"$PWD/mine\" > \"$GIT_OBJECT_DIRECTORY/info/alternates\"\n"
                   "/usr/bin/git update-index --add --cacheinfo \"100644,$id,staged.txt\" && echo \"BLOB=$id=\"\n"
                   "echo AGENT-DONE\n"
                   "exec cat\n",
                   0700);
  Project project = set_up_project(device, origin, agent);
  auto& remote = device.remote();
  const Session sandboxed = create_session(device, project, true);
  ASSERT_FALSE(sandboxed.worktree.empty());
  const std::string& sid = sandboxed.id;
  const stdfs::path& worktree = sandboxed.worktree;
  auto shown = run_sandboxed_agent(remote, sid, agent, worktree.string(), "AGENT-DONE");
  ASSERT_TRUE(shown) << device.log();
  const size_t at = shown->find("BLOB=");
  ASSERT_NE(at, std::string::npos) << "the confined agent's git could not stage: " << *shown;
  const std::string blob = shown->substr(at + 5, 40);
  std::string git_dir = device.git_ok({"rev-parse", "--absolute-git-dir"}, worktree);
  while (!git_dir.empty() && git_dir.back() == '\n') git_dir.pop_back();
  std::string common = device.git_ok({"rev-parse", "--path-format=absolute", "--git-common-dir"}, worktree);
  while (!common.empty() && common.back() == '\n') common.pop_back();
  const stdfs::path store = common;
  ASSERT_FALSE(device.git({"--git-dir", store.string(), "cat-file", "-e", blob}, dir.path()).success());

  // Beside it, written as the agent's git could: a bomb and an object under another's name.
  const stdfs::path own = store_refs::agent_objects_place(stdfs::canonical(store), stdfs::path(git_dir).filename().string());
  ASSERT_TRUE(stdfs::is_directory(own));
  const std::string bomb = "0123456789abcdef0123456789abcdef01234567";
  const std::string misnamed = "1123456789abcdef0123456789abcdef01234567";
  {
    ProcessOptions o;
    o.argv = {"python3", "-c",
              "import os, sys, zlib\n"
              "for p in sys.argv[1:]: os.makedirs(os.path.dirname(p), exist_ok=True)\n"
              "open(sys.argv[2], 'wb').write(zlib.compress(b'blob 6\\0forged'))\n"
              "c = zlib.compressobj(9)\n"
              "out = open(sys.argv[1], 'wb')\n"
              "out.write(c.compress(b'blob 1073741824\\0'))\n"
              "chunk = bytes(1 << 20)\n"
              "for _ in range(1024): out.write(c.compress(chunk))\n"
              "out.write(c.flush())\n",
              (own / bomb.substr(0, 2) / bomb.substr(2)).string(), (own / misnamed.substr(0, 2) / misnamed.substr(2)).string()};
    auto r = run_process(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  ASSERT_LT(stdfs::file_size(own / bomb.substr(0, 2) / bomb.substr(2)), 8u << 20);
  // And links naming another repository's objects: a fan-out directory of its loose ones and its
  // pack directory.
  const stdfs::path other = dir / "other.git";
  device.git_ok({"init", "-q", "--bare", other.string()}, dir.path());
  fs::atomic_write(dir / "other-secret.txt", "another project's secret\n");
  std::string other_loose = device.git_ok({"--git-dir", other.string(), "hash-object", "-w", (dir / "other-secret.txt").string()}, dir.path());
  other_loose.resize(40);
  fs::atomic_write(dir / "other-packed.txt", "another project's packed secret\n");
  std::string other_packed = device.git_ok({"--git-dir", other.string(), "hash-object", "-w", (dir / "other-packed.txt").string()}, dir.path());
  other_packed.resize(40);
  device.git_ok({"--git-dir", other.string(), "tag", "packed", other_packed}, dir.path());
  device.git_ok({"--git-dir", other.string(), "repack", "-q", "-a", "-d"}, dir.path());
  ASSERT_FALSE(stdfs::exists(own / other_loose.substr(0, 2)));
  stdfs::create_directory_symlink(other / "objects" / other_loose.substr(0, 2), own / other_loose.substr(0, 2));
  stdfs::remove_all(own / "pack");
  stdfs::create_directory_symlink(other / "objects" / "pack", own / "pack");

  // The checkpoint holds the blob in the store, written again from the agent's file.
  remote.call("create_session_checkpoint", {{"session_id", sid}, {"title", "Agent's work"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
      << device.log();
  EXPECT_TRUE(device.git({"--git-dir", store.string(), "cat-file", "-e", blob}, dir.path()).success()) << device.log();
  EXPECT_EQ(device.git_ok({"show", "HEAD:staged.txt"}, worktree), "only in my own directory\n");
  // A WIP save holds such a blob too: staged as the agent's git would, from its own directory.
  fs::atomic_write(worktree / "wip.txt", "a WIP blob only in my own directory\n", 0644);
  auto agent_git = [&](const std::vector<std::string>& args, const stdfs::path& objects) {
    ProcessOptions o;
    o.argv = {"git", "-C", worktree.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = device.env();
    o.env["GIT_OBJECT_DIRECTORY"] = objects.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = store.string() + "/objects";
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 40);
  };
  const std::string wip_blob = agent_git({"hash-object", "-w", "wip.txt"}, worktree / "mine");
  agent_git({"update-index", "--add", "--cacheinfo", "100644," + wip_blob + ",wip.txt"}, own);
  ASSERT_FALSE(device.git({"--git-dir", store.string(), "cat-file", "-e", wip_blob}, dir.path()).success());
  const std::string saved = device.agent().tool_text("save_wip_checkpoint", {{"directory", worktree.string()}});
  EXPECT_TRUE(device.git({"--git-dir", store.string(), "cat-file", "-e", wip_blob}, dir.path()).success())
      << saved << device.log();

  // Neither was read whole: the program's peak stays within 200 MB of its start's.
  EXPECT_LT(peak_memory_kib(device.pid()), start_peak + 200 * 1024) << "from " << start_peak << " KiB";
  for (const auto& id : {bomb, misnamed}) {
    EXPECT_TRUE(stdfs::exists(own / id.substr(0, 2) / id.substr(2))) << "refused objects stay: " << id;
    EXPECT_FALSE(device.git({"--git-dir", store.string(), "cat-file", "-e", id}, dir.path()).success()) << id;
  }
  for (const auto& id : {other_loose, other_packed})
    EXPECT_FALSE(device.git({"--git-dir", store.string(), "cat-file", "-e", id}, dir.path()).success())
        << "another repository's object reached the store through a link: " << id;
  EXPECT_TRUE(stdfs::is_symlink(own / "pack"));
  // The agent takes its directory away: the store stands whole.
  stdfs::remove_all(worktree / "mine");
  stdfs::remove(own / "info" / "alternates");
  EXPECT_EQ(fsck_problems(device, store.filename() == ".git" ? store.parent_path() : store), "");
  // Every session ref of the store pushes together, as a store sync pushes them.
  const stdfs::path mirror = dir / "mirror.git";
  device.git_ok({"init", "-q", "--bare", mirror.string()}, dir.path());
  auto pushed = device.git({"--git-dir", store.string(), "push", "-q", mirror.string(),
                            "refs/vornelith/sessions/*:refs/vornelith/sessions/*"},
                           dir.path());
  EXPECT_TRUE(pushed.success()) << pushed.err;
  EXPECT_NE(device.git_ok({"--git-dir", mirror.string(), "for-each-ref", "refs/vornelith/sessions/"}, dir.path()), "");
  // The checkpoint restores, after another one.
  remote.take_events("session:checkpoint_created");
  stdfs::remove(worktree / "staged.txt");
  remote.call("create_session_checkpoint", {{"session_id", sid}, {"title", "Later"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
      << device.log();
  Json listed = remote.call("list_session_checkpoints", {{"session_id", sid}});
  std::optional<Json> agents;
  for (const auto& c : listed.is_array() ? listed : listed.value("checkpoints", Json::array()))
    if (c.value("title", "") == "Agent's work") agents = c;
  ASSERT_TRUE(agents) << listed.dump();
  remote.call("restore_session_checkpoint", {{"session_id", sid}, {"checkpoint_id", (*agents)["id"]}});
  EXPECT_EQ(fs::read_file(worktree / "staged.txt"), "only in my own directory\n");
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoreObjectsModes, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

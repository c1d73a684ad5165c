// The refs a sandboxed agent's own git lists. In one project whose checkout is the store, an
// unsandboxed session B with a checkpoint, whose refs an earlier `git pack-refs --all` packed into
// the file every agent reads, and a sandboxed session A: the program writes them back loose, and
// each session's ref directory lies outside the git directory behind a link, before A starts;
// inside A `git for-each-ref`, `git log --all`, `status`, `log`, `show` and a diff against the
// base exit 0 listing no ref of B's, in both sandbox modes, and A's checkpoint is made; the user's
// own `git gc` and `git fsck` there then are clean, no session ref packed, and A's git still
// answers.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// Each command's output, then "RC=<its exit code>=".
const std::vector<std::string> kInspections = {
    "for-each-ref", "log --all --format=%H", "status --short", "log -1 --format=%H", "show --stat HEAD",
    "diff origin/main...HEAD", "log main --format=%H",
};

stdfs::path write_inspector(const stdfs::path& dir, const std::string& name, const std::string& done) {
  std::string script = "#!/bin/sh\n";
  for (const auto& command : kInspections)
    script += "echo '== " + command + "'\ngit " + command + " 2>&1\necho \"RC=$?=\"\n";
  script += "echo " + done + "\nexec cat\n";
  const stdfs::path path = dir / name;
  fs::atomic_write(path, script, 0700);
  return path;
}

// The exit code each inspection of the last run gave, in order.
std::vector<std::string> exit_codes(const std::string& screen) {
  std::vector<std::string> out;
  const size_t last = screen.rfind("== " + kInspections.front());
  if (last == std::string::npos) return out;
  for (size_t at = screen.find("RC=", last); at != std::string::npos; at = screen.find("RC=", at + 3)) {
    const size_t end = screen.find('=', at + 3);
    if (end == std::string::npos) break;
    out.push_back(screen.substr(at + 3, end - at - 3));
  }
  return out;
}

// The lines of the store's packed-refs naming a ref outside the shared directories.
std::string packed_outside_shared(const stdfs::path& git_dir) {
  std::string packed, out;
  try {
    packed = fs::read_file(git_dir / "packed-refs");
  } catch (const fs::FsError&) {
    return out;  // nothing packed
  }
  for (const std::string_view line : semantic_diff::split_content_lines(packed)) {
    const size_t space = line.find(' ');
    if (line.empty() || line.front() == '#' || line.front() == '^' || space == std::string_view::npos) continue;
    if (!store_refs::is_shared(line.substr(space + 1))) out += std::string(line) + "\n";
  }
  return out;
}

class SessionRefsRoad : public SandboxedProgramTest {
 protected:
  SessionRefsRoad() : SandboxedProgramTest("no sandbox to list refs in") {}
};

TEST_P(SessionRefsRoad, ASandboxedAgentsGitListsTheSharedRefsAndItsOwnAndTheUsersGcPacksNoSessionRef) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;

  // B, without the sandbox, checkpoints a file.
  Session b = create_session(device, project);
  fs::atomic_write(b.worktree / "b-file.txt", "B's work\n");
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", b.id}, {"title", "B's work"}, {"description", "B"}});
  ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }));
  const std::string b_sid = short_sid_for_session_id(b.id);
  // B's commits that no shared ref reaches.
  const std::string refs = device.git_ok({"for-each-ref", "--format=%(objectname) %(refname)"}, *store);
  std::vector<std::string> b_ids = commits_only_of_session(device, *store, b_sid);
  ASSERT_FALSE(b_ids.empty()) << refs;

  // Every ref packed, as the program's own maintenance did before (past the store's guard, which
  // refuses the user's own pack-refs there): the sessions' land in packed-refs.
  ProcessOptions pack;
  pack.argv = {"git", "pack-refs", "--all", "--prune"};
  pack.cwd = *store;
  pack.env = device.env();
  pack.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  pack.timeout = std::chrono::seconds(120);
  const auto packing = run_process(pack);
  ASSERT_TRUE(packing.success()) << packing.err;
  ASSERT_NE(fs::read_file(git_dir / "packed-refs").find("refs/vornelith/sessions/" + b_sid + "/"), std::string::npos);
  for (const char* key : {"gc.packRefs", "gc.writeCommitGraph", "fetch.writeCommitGraph"})
    EXPECT_EQ(device.git_ok({"config", "--local", "--get", key}, *store), "false\n") << key;

  // Inside A.
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  const std::string a_sid = short_sid_for_session_id(a.id);
  auto inspect = [&](const std::string& name) -> std::string {
    const std::string done = name + "-DONE";
    auto shown = run_sandboxed_agent(remote, a.id, write_inspector(agents, name + ".sh", done), a.worktree.string(),
                                     done);
    if (!shown) return "";
    // Every inspection answered.
    EXPECT_EQ(exit_codes(*shown), std::vector<std::string>(kInspections.size(), "0")) << *shown;
    EXPECT_NE(shown->find("refs/remotes/origin/main"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("refs/vornelith/sessions/" + a_sid + "/"), std::string::npos) << *shown;
    EXPECT_EQ(shown->find(b_sid), std::string::npos) << *shown;
    for (const auto& id : b_ids) EXPECT_EQ(shown->find(id.substr(0, 12)), std::string::npos) << id << "\n" << *shown;
    remote.call("pty_kill", {{"session_id", a.id}});
    return *shown;
  };
  ASSERT_NE(inspect("first"), "") << device.log();
  // B's ref directory lies outside the store's git directory, behind a link.
  EXPECT_TRUE(stdfs::is_symlink(git_dir / "refs/vornelith/sessions" / b_sid));
  // Written back loose before A started, each value kept.
  EXPECT_EQ(packed_outside_shared(git_dir), "");
  const std::string now = device.git_ok({"for-each-ref", "--format=%(objectname) %(refname)"}, *store);
  for (const std::string_view line : semantic_diff::split_content_lines(refs))
    EXPECT_NE(now.find(std::string(line) + "\n"), std::string::npos) << line;

  // A's own checkpoint is made.
  fs::atomic_write(a.worktree / "a-file.txt", "A's work\n");
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", a.id}, {"title", "A's work"}, {"description", "A"}});
  std::string a_checkpoint;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "session:checkpoint_created") return false;
    a_checkpoint = e["payload"].value("checkpointId", "");
    return true;
  }));
  EXPECT_FALSE(a_checkpoint.empty()) << device.log();

  // The user's own gc, without options: no session ref packed, no commit-graph of every commit,
  // and A's git still answers.
  const auto gc = device.git({"gc", "--quiet"}, *store);
  ASSERT_TRUE(gc.success()) << gc.err;
  EXPECT_EQ(packed_outside_shared(git_dir), "");
  EXPECT_EQ(fsck_problems(device, *store), "");
  // The user's own git there still lists and walks every session's refs, through their links.
  EXPECT_NE(device.git_ok({"for-each-ref"}, *store).find("refs/vornelith/sessions/" + b_sid + "/"), std::string::npos);
  const std::string all = device.git_ok({"log", "--all", "--format=%H"}, *store);
  for (const auto& id : b_ids) EXPECT_NE(all.find(id), std::string::npos) << id;
  ASSERT_NE(inspect("second"), "") << device.log();
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, SessionRefsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

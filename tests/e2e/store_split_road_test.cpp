// A store made before its objects were split by session. In one project whose checkout is the
// store, an unsandboxed session B with a checkpoint of a file holding a marker; the program
// stopped, B's objects put back among the store's own and the split's mark taken away, as a store
// made by an earlier version holds them. Started again, and a sandboxed session A started: the
// store is split and marked, B's objects lie in B's own directory alone (the shared history, which
// A reads, holds none), A's agent reads none of them while its own git answers, B's checkpoint
// is still listed and restored, and the user's `git fsck` is clean, in both sandbox modes.

#include <gtest/gtest.h>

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

class StoreSplitRoad : public SandboxedProgramTest {
 protected:
  StoreSplitRoad() : SandboxedProgramTest("no sandbox to keep the objects from") {}
};

// The ids of `ids` the object directory `objects` holds by itself (no alternates).
std::vector<std::string> held_by(const Device& device, const stdfs::path& git_dir, const stdfs::path& objects,
                                 const std::vector<std::string>& ids) {
  ProcessOptions o;
  o.argv = {"git", "--git-dir", git_dir.string(), "cat-file", "--batch-check=%(objectname)"};
  o.env = device.env();
  o.env["GIT_OBJECT_DIRECTORY"] = objects.string();
  o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = "";
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  o.stdin_data = input;
  const std::string out = run_process(o).out;
  std::vector<std::string> held;
  for (const auto& id : ids)
    if (out.find(id + "\n") != std::string::npos) held.push_back(id);
  return held;
}

TEST_P(StoreSplitRoad, AStoreMadeBeforeIsSplitWhenASandboxedSessionStartsAndNothingIsLost) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  const stdfs::path mark = store_refs::shared_objects_view(git_dir) / "split";
  // A store the program made itself is split from its making.
  EXPECT_TRUE(stdfs::exists(mark));

  const std::string marker = "MARK-BEFORE-SPLIT-6d2a";
  Session b = create_session(device, project);
  fs::atomic_write(b.worktree / "b-file.txt", marker + "\n");
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", b.id}, {"title", "B's work"}, {"description", "B"}});
  std::string checkpoint;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "session:checkpoint_created") return false;
    checkpoint = e["payload"].value("checkpointId", "");
    return true;
  })) << device.log();
  const std::string b_sid = short_sid_for_session_id(b.id);
  std::vector<std::string> b_ids = commits_only_of_session(device, *store, b_sid);
  {
    ProcessOptions hash;
    hash.argv = {"git", "hash-object", "--stdin"};
    hash.stdin_data = marker + "\n";
    b_ids.push_back(run_process(hash).out.substr(0, 40));
  }
  ASSERT_GE(b_ids.size(), 2u) << device.git_ok({"for-each-ref"}, *store);
  std::string shared_tip = device.git_ok({"rev-parse", "refs/remotes/origin/main"}, *store);
  shared_tip.resize(40);

  // The layout before: every object among the store's own, no session directory, no mark.
  ASSERT_TRUE(device.stop().has_value());
  const stdfs::path home = store_refs::session_objects_home(git_dir);
  for (const auto& e : stdfs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() == "info") continue;
    const stdfs::path rel = e.path().lexically_relative(e.path().parent_path().parent_path());
    stdfs::create_directories(git_dir / "objects" / rel.parent_path());
    stdfs::copy_file(e.path(), git_dir / "objects" / rel, stdfs::copy_options::skip_existing);
  }
  stdfs::remove_all(home);
  stdfs::remove(git_dir / "objects/info/alternates");
  stdfs::remove_all(store_refs::shared_objects_view(git_dir));
  ASSERT_EQ(held_by(device, git_dir, git_dir / "objects", b_ids), b_ids);

  device.start();
  auto& again = device.remote();  // a new one for the program started again
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  std::string script = "#!/bin/sh\n";
  for (const auto& id : b_ids) script += "git cat-file -e " + id + " 2>/dev/null && echo \"READ " + id + "\"\n";
  script += "git cat-file -e " + shared_tip + " && echo SHARED-READ\n";
  script += "git status --short >/dev/null && echo STATUS-OK\necho AGENT-DONE\nexec cat\n";
  fs::atomic_write(agents / "reader.sh", script, 0700);
  auto shown = run_sandboxed_agent(again, a.id, agents / "reader.sh", a.worktree.string(), "AGENT-DONE");
  ASSERT_TRUE(shown) << device.log();

  EXPECT_TRUE(stdfs::exists(mark)) << device.log();
  const stdfs::path b_dir = store_refs::session_objects_place(git_dir, b_sid);
  EXPECT_EQ(held_by(device, git_dir, b_dir, b_ids), b_ids);
  EXPECT_TRUE(held_by(device, git_dir, store_refs::shared_objects_view(git_dir), b_ids).empty());
  EXPECT_EQ(held_by(device, git_dir, store_refs::shared_objects_view(git_dir), {shared_tip}).size(), 1u);
  for (const auto& id : b_ids) EXPECT_EQ(shown->find("READ " + id), std::string::npos) << id << "\n" << *shown;
  EXPECT_NE(shown->find("SHARED-READ"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("STATUS-OK"), std::string::npos) << *shown;

  // B's checkpoint stands: listed, and restored.
  Json listed = again.call("list_session_checkpoints", {{"session_id", b.id}});
  EXPECT_NE(listed.dump().find("\"B's work\""), std::string::npos) << listed.dump();
  fs::atomic_write(b.worktree / "b-file.txt", "changed\n");
  again.call("restore_session_checkpoint", {{"session_id", b.id}, {"checkpoint_id", checkpoint}});
  EXPECT_EQ(fs::read_file(b.worktree / "b-file.txt"), marker + "\n");
  EXPECT_EQ(fsck_problems(device, *store), "");
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoreSplitRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

// A session fetched from another device's store through the project's origin. The other device
// checkpoints a file holding a marker in an unsandboxed session and its store's session refs reach
// the origin; this device fetches the project (the store sync with it): the session's commits,
// trees and the marker's blob lie in that session's own object directory, none in the store's own,
// nothing of the fetch's run is left, and the user's git there reads, walks and checks everything.
// A sandboxed session of the project, in both sandbox modes, cannot read one of them while it
// reads origin/main.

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

std::string first_line(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// Whether the object directory `objects` itself holds `id`: loose, or in one of its packs' indexes
// (what its alternates name aside).
bool lies_in(const Device& device, const stdfs::path& objects, const std::string& id) {
  if (stdfs::exists(objects / id.substr(0, 2) / id.substr(2))) return true;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(objects / "pack", ec)) {
    if (e.path().extension() != ".idx") continue;
    ProcessOptions o;
    o.argv = {"git", "show-index"};
    o.env = device.env();
    o.stdin_data = fs::read_file(e.path());
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
    if (r.out.find(" " + id + " ") != std::string::npos) return true;
  }
  return false;
}

class FetchedSessionRoad : public SandboxedProgramTest {
 protected:
  FetchedSessionRoad() : SandboxedProgramTest("no sandbox to keep a fetched session from") {}
};

TEST_P(FetchedSessionRoad, AnotherDevicesSessionLiesInItsOwnDirectoryOutOfASandboxedSessionsReach) {
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  const std::string marker = "the other device's fetched marker";

  // The other device: its session B checkpoints the marker.
  std::vector<std::string> b_ids;
  std::string b_sid;
  Device other(dir / "other");
  other.add_git_config(origin.rewrite());
  std::optional<stdfs::path> other_store;
  {
    other.start();
    Project project = set_up_project(other, origin, write_agent_script(agents));
    auto& remote = other.remote();
    auto store = other_store = store_of(other);
    ASSERT_TRUE(store) << other.log();
    Session b = create_session(other, project);
    ASSERT_FALSE(b.worktree.empty());
    fs::atomic_write(b.worktree / "b-notes.txt", marker + "\n");
    remote.take_events("session:checkpoint_created");
    remote.call("create_session_checkpoint", {{"session_id", b.id}, {"title", "B's work"}, {"description", "B"}});
    ASSERT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "session:checkpoint_created"; }))
        << other.log();
    b_sid = short_sid_for_session_id(b.id);
    // B's commits no shared ref reaches, their trees, and the marker's blob.
    const std::string refs = other.git_ok({"for-each-ref", "--format=%(objectname)", "refs/vornelith/sessions/" + b_sid}, *store);
    for (const std::string_view line : semantic_diff::split_content_lines(refs)) {
      const std::string list = other.git_ok({"rev-list", std::string(line.substr(0, 40)), "--not", "--branches", "--remotes"}, *store);
      for (const std::string_view id : semantic_diff::split_content_lines(list)) {
        b_ids.emplace_back(id.substr(0, 40));
        b_ids.push_back(first_line(other.git_ok({"rev-parse", std::string(id.substr(0, 40)) + "^{tree}"}, *store)));
      }
    }
    ASSERT_FALSE(b_ids.empty()) << refs;
    b_ids.push_back(first_line(other.git_ok({"hash-object", (b.worktree / "b-notes.txt").string()}, *store)));
    ASSERT_TRUE(other.stop().has_value());
  }

  // This device has the project and a sandboxed session A; then B's refs reach origin, as the
  // other device's store sync pushes them (after the clone: a clone of an origin on disk takes
  // its objects whole), and this device fetches the project, the store's sync with it.
  start();
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  for (const auto& id : b_ids) ASSERT_FALSE(device.git({"cat-file", "-e", id}, *store).success()) << id;
  auto pushed = other.git({"push", "-q", origin.bare.string(), "refs/vornelith/sessions/*:refs/vornelith/sessions/*"},
                          *other_store);
  ASSERT_TRUE(pushed.success()) << pushed.err;
  remote.call("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
  ASSERT_NE(device.git_ok({"for-each-ref", "refs/vornelith/sessions/" + b_sid}, *store), "") << device.log();

  const stdfs::path own = store_refs::session_objects_place(stdfs::canonical(git_dir), b_sid);
  for (const auto& id : b_ids) {
    EXPECT_FALSE(lies_in(device, git_dir / "objects", id)) << id << " lies in the store's own objects";
    EXPECT_TRUE(lies_in(device, own, id)) << id << " is not in the session's own directory";
    EXPECT_TRUE(device.git({"cat-file", "-e", id}, *store).success()) << id << ": the user's git cannot read it";
  }
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(own.parent_path(), ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "the fetch left " << e.path();
  EXPECT_EQ(fs::read_file(git_dir / "objects/info/alternates").find("incoming"), std::string::npos);
  EXPECT_EQ(fsck_problems(device, *store), "");
  const auto all = device.git({"log", "--all", "--format=%H"}, *store);
  EXPECT_TRUE(all.success()) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_NE(all.out.find(b_ids.front()), std::string::npos);

  // Inside A: origin/main reads, nothing of B does.
  std::string script = "#!/bin/sh\n";
  for (const auto& id : b_ids) script += "git cat-file -e " + id + " 2>/dev/null && echo READ=" + id + "=\n";
  script +=
      "git cat-file -e 'origin/main^{tree}' && echo MAIN-TREE-READ\n"
      "git log -1 --format=%H origin/main >/dev/null && echo MAIN-LOG-READ\n"
      "echo FETCHED-DONE\nexec cat\n";
  const stdfs::path agent = agents / "inspect.sh";
  fs::atomic_write(agent, script, 0700);
  auto shown = run_sandboxed_agent(remote, a.id, agent, a.worktree.string(), "FETCHED-DONE");
  ASSERT_TRUE(shown) << device.log();
  EXPECT_EQ(shown->find("READ="), std::string::npos) << *shown;
  EXPECT_NE(shown->find("MAIN-TREE-READ"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("MAIN-LOG-READ"), std::string::npos) << *shown;
  remote.call("pty_kill", {{"session_id", a.id}});
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, FetchedSessionRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e

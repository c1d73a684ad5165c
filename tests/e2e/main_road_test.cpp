// The main road as a user walks it through the interface: a project, an agent config and an
// environment, a session whose agent greets in its terminal, two checkpoints, a restore to the
// first, and the session closed, deleted and deleted for good; the store stays sound. And the
// program's end beside a terminal that outlives its program.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

std::string bytes_text(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

// The checkpoint of that title in a list_session_checkpoints answer.
std::optional<Json> checkpoint_titled(const Json& listed, const std::string& title) {
  const Json& items = listed.is_array() ? listed : listed.value("checkpoints", Json::array());
  for (const auto& c : items)
    if (c.value("title", "") == title) return c;
  return std::nullopt;
}

}  // namespace

TEST(MainRoad, ProjectToPermanentDeletion) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
  auto& remote = device.remote();

  // The agent starts in the session's terminal and its greeting arrives as terminal data.
  remote.call("pty_spawn", {{"session_id", session.id},
                            {"command", (dir / "agent.sh").string()},
                            {"args", Json::array()},
                            {"cwd", session.worktree.string()},
                            {"cols", 100},
                            {"rows", 30},
                            {"agent_type", "script-agent"},
                            {"worktree_path", session.worktree.string()}});
  std::string screen;
  auto greeting = remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + session.id) return false;
    screen += bytes_text(e["payload"]);
    return screen.find("agent ready in") != std::string::npos;
  });
  ASSERT_TRUE(greeting) << "terminal showed: " << screen;

  auto checkpoint = [&](const std::string& file, const std::string& title) {
    fs::atomic_write(session.worktree / file, title + "\n");
    remote.call("create_session_checkpoint",
                {{"session_id", session.id}, {"title", title}, {"description", "the " + title + " state"}});
    return remote.wait_event([&](const Json& e) { return e["event"] == "session:checkpoint_created"; });
  };
  ASSERT_TRUE(checkpoint("first.txt", "First")) << "no session:checkpoint_created";
  ASSERT_TRUE(checkpoint("second.txt", "Second")) << "no session:checkpoint_created";

  // Draining the events read so far leaves the connection usable for the next command.
  remote.take_events("session:checkpoint_created");
  Json listed = remote.call("list_session_checkpoints", {{"session_id", session.id}});
  auto first = checkpoint_titled(listed, "First");
  ASSERT_TRUE(first) << listed.dump();
  ASSERT_TRUE(checkpoint_titled(listed, "Second")) << listed.dump();

  remote.call("restore_session_checkpoint", {{"session_id", session.id}, {"checkpoint_id", (*first)["id"]}});
  EXPECT_TRUE(stdfs::exists(session.worktree / "first.txt"));
  EXPECT_FALSE(stdfs::exists(session.worktree / "second.txt"));

  remote.call("close_session", {{"session_id", session.id}});
  remote.call("delete_session", {{"session_id", session.id}, {"delete_remote_branch", false}});
  remote.call("permanently_delete_session", {{"session_id", session.id}, {"delete_remote_branch", false}});
  Json sessions = remote.call("list_sessions");
  EXPECT_EQ(sessions.dump().find(session.id), std::string::npos) << sessions.dump();

  auto status = device.stop();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device.log();
  auto store = store_of(device);
  ASSERT_TRUE(store) << "no store under " << device.store_home();
  EXPECT_EQ(fsck_problems(device, *store), "");
}

// The program's end with a terminal whose output outlives its program (a child left behind that
// ignores the hang-up keeps it open a moment): the stop waits for the terminal's reader, which
// holds a copy of the program's state, before the program tears that state down and exits.
TEST(MainRoad, AStopWaitsForATerminalWhoseOutputOutlivesItsProgram) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  auto& remote = device.remote();
  remote.call("pty_spawn", {{"session_id", session.id},
                            {"command", "sh"},
                            {"args", {"-c", "(trap '' HUP; exec sleep 0.3) & echo lingering; exec sleep 100"}},
                            {"cwd", session.worktree.string()},
                            {"cols", 100},
                            {"rows", 30},
                            {"agent_type", "script-agent"},
                            {"worktree_path", session.worktree.string()}});
  std::string screen;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + session.id) return false;
    screen += bytes_text(e["payload"]);
    return screen.find("lingering") != std::string::npos;
  })) << "terminal showed: " << screen;

  auto status = device.stop();
  ASSERT_TRUE(status && WIFEXITED(*status)) << device.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << device.log();
  const std::string log = device.log();
  const auto reader_end = log.find("PTY reader EOF for session " + session.id);
  const auto shut_down = log.find("Shut down PTY for session " + session.id);
  ASSERT_NE(reader_end, std::string::npos) << log;
  ASSERT_NE(shut_down, std::string::npos) << log;
  EXPECT_LT(reader_end, shut_down) << log;
  EXPECT_EQ(log.find("PTY reader(s) still running"), std::string::npos) << log;
}

}  // namespace vornelith::testing::e2e

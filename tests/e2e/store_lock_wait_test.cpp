// Sessions created while the store's lock is held: two at once, each waiting its turn; one while
// another process holds the lock, which fails within its bound saying the store is busy and with
// what (the holder as it recorded itself beside the lock) and leaves no session behind; one while
// the program's own maintenance packs, which says whom it waits for and succeeds once the
// packing is done.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "environment/store_objects.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A create_session request as the interface sends it.
Json creation(const Project& project) {
  return {{"request", {{"agent_config_id", project.agent_config_id}, {"environment_id", project.environment_id}}}};
}

// The first "session:log" line that holds `text`, and the session it is of.
std::optional<std::pair<std::string, std::string>> log_line_with(Remote& remote, const std::string& text,
                                                                 std::chrono::milliseconds limit) {
  auto event = remote.wait_event(
      [&](const Json& e) {
        return e["event"] == "session:log" && e["payload"].dump().find(text) != std::string::npos;
      },
      limit);
  if (!event) return std::nullopt;
  return std::pair{(*event)["payload"].value("sessionId", ""), (*event)["payload"].dump()};
}

TEST(StoreLockWait, CreationsBesideAHeldStoreLockWaitTheirTurnOrFailSayingWhatHoldsIt) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  const stdfs::path holds = dir / "holds";
  stdfs::create_directories(holds);
  device.set_env("VORNELITH_TEST_HOLD_OBJECT_STEPS", holds.string());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  create_session(device, project);
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
  auto sessions = [&] { return device.remote().call("list_sessions").size(); };

  {
    SCOPED_TRACE("two creations at once");
    auto first = device.another_remote(), second = device.another_remote();
    auto a = std::async(std::launch::async, [&] { return first->failure("create_session", creation(project)); });
    auto b = std::async(std::launch::async, [&] { return second->failure("create_session", creation(project)); });
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
  }
  {
    SCOPED_TRACE("another process holds the lock");
    const size_t before = sessions();
    auto& remote = device.remote();
    remote.take_events("session:log");
    std::string failure;
    {
      // This test's process is another process of the store's, as a second program of ours would
      // be, and records itself as one does.
      environment::store_objects::StoreLock held(git_dir, "a copy of the store");
      failure = remote.failure("create_session", creation(project));
      // Given up on while the lock was still held.
    }
    const std::string holder =
        "process " + std::to_string(::getpid()) + " (" + program_invocation_short_name + ") holds it for a copy of the store (";
    EXPECT_NE(failure.find("The project's store is busy: " + holder), std::string::npos) << failure;
    EXPECT_TRUE(log_line_with(remote, "Waiting for the project's store: " + holder, 1s)) << "the wait was not told";
    EXPECT_EQ(sessions(), before) << "the failed creation left a session";
    EXPECT_EQ(remote.failure("create_session", creation(project)), "") << "once the lock is let go";
  }
  {
    SCOPED_TRACE("the program's maintenance packs");
    // A store wanting maintenance, as one where the user made many tags: a fetch runs it.
    ASSERT_TRUE(device.stop().has_value());
    const std::string head = device.git_ok({"--git-dir", git_dir.string(), "rev-parse", "HEAD"}, dir.path());
    stdfs::create_directories(git_dir / "refs" / "tags");
    for (int i = 0; i < 250; ++i) fs::atomic_write(git_dir / "refs" / "tags" / ("t" + std::to_string(i)), head);
    fs::atomic_write(holds / "hold-maintenance", "");
    device.start();
    auto& remote = device.remote();
    const uint64_t fetch = remote.send("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
    ASSERT_TRUE(eventually([&] { return stdfs::exists(holds / "maintenance.reached"); }, 90s))
        << "the maintenance never ran\n" << device.log();
    auto creator = device.another_remote();
    auto created = std::async(std::launch::async, [&] { return creator->call("create_session", creation(project)); });
    auto told = log_line_with(remote, "Waiting for the project's store: this program holds it for the maintenance's packing", 60s);
    EXPECT_TRUE(told) << "the wait was not told\n" << device.log();
    stdfs::remove(holds / "hold-maintenance");
    Json session;
    EXPECT_NO_THROW(session = created.get());
    if (told) EXPECT_EQ(told->first, session.value("id", "")) << "told in another session's log";
    EXPECT_TRUE(remote.answer_by(fetch, std::chrono::steady_clock::now() + 120s)) << device.log();
  }
  device.stop();
}

// A session deleted for good while the maintenance's repack of the store's own objects runs hands
// its objects over only once the repack is done: the wait is told in its log after a few seconds,
// and the delete answers as it does without one.
TEST(StoreLockWait, APermanentDeleteBesideTheRepackSaysItWaitsAndAnswersOnceItIsDone) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  const stdfs::path holds = dir / "holds";
  stdfs::create_directories(holds);
  device.set_env("VORNELITH_TEST_HOLD_OBJECT_STEPS", holds.string());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session kept = create_session(device, project), gone = create_session(device, project);
  auto& remote = device.remote();
  fs::atomic_write(gone.worktree / "work.txt", "work\n");
  remote.call("create_session_checkpoint", {{"session_id", gone.id}, {"title", "work"}, {"description", "work"}});
  remote.call("delete_session", {{"session_id", gone.id}, {"delete_remote_branch", false}});
  auto store = store_of(device);
  ASSERT_TRUE(store) << device.log();
  const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(*store / ".git") ? *store / ".git" : *store);
  // The same delete unheld first: its answer, as the held one must give it.
  remote.call("delete_session", {{"session_id", kept.id}, {"delete_remote_branch", false}});
  const Json unheld =
      remote.call("permanently_delete_session", {{"session_id", kept.id}, {"delete_remote_branch", false}});

  // A store wanting maintenance, as one where the user made many tags: a fetch runs it, its
  // repack held.
  const std::string head = device.git_ok({"--git-dir", git_dir.string(), "rev-parse", "HEAD"}, dir.path());
  stdfs::create_directories(git_dir / "refs" / "tags");
  for (int i = 0; i < 250; ++i) fs::atomic_write(git_dir / "refs" / "tags" / ("t" + std::to_string(i)), head);
  fs::atomic_write(holds / "hold-repack", "");
  const uint64_t fetch = remote.send("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(holds / "repack.reached"); }, 90s))
      << "the maintenance's repack never ran\n" << device.log();
  remote.take_events("session:log");
  auto deleting = device.another_remote();
  const uint64_t asked =
      deleting->send("permanently_delete_session", {{"session_id", gone.id}, {"delete_remote_branch", false}});
  auto told = log_line_with(remote, "Waiting for the project's store: the maintenance repacks its objects", 60s);
  EXPECT_TRUE(told) << "the wait was not told\n" << device.log();
  if (told) EXPECT_EQ(told->first, gone.id) << "told in another session's log";
  EXPECT_FALSE(deleting->answer_by(asked, std::chrono::steady_clock::now())) << "answered before the repack's end";
  stdfs::remove(holds / "hold-repack");
  auto answer = deleting->answer_by(asked, std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(answer) << device.log();
  EXPECT_FALSE(answer->contains("error")) << answer->dump();
  EXPECT_EQ((*answer)["result"], unheld);
  EXPECT_TRUE(remote.answer_by(fetch, std::chrono::steady_clock::now() + 120s)) << device.log();
  EXPECT_NE(device.log().find("waited"), std::string::npos);
  device.stop();
}

}  // namespace
}  // namespace vornelith::testing::e2e

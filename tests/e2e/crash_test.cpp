// Crash safety of checkpoints: the program killed with SIGKILL at a random moment of a
// create_session_checkpoint call, ten times over; after a restart on the same data every
// checkpoint whose call had answered is listed, the next checkpoint is taken and the store is
// sound.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <iostream>
#include <random>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json checkpoint_request(const Session& session, const std::string& title) {
  return {{"session_id", session.id}, {"title", title}, {"description", "round " + title}};
}

std::string titles_of(const Json& listed) {
  std::string out;
  const Json& items = listed.is_array() ? listed : listed.value("checkpoints", Json::array());
  for (const auto& c : items) out += c.value("title", "") + "\n";
  return out;
}

TEST(CrashSafety, KilledDuringCheckpointsKeepsEveryAnsweredOne) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;

  // How long one checkpoint takes here: the kills fall within that time.
  fs::atomic_write(session.worktree / "round-0.txt", "0\n");
  auto before = Clock::now();
  device.remote().call("create_session_checkpoint", checkpoint_request(session, "round 0"));
  auto one = std::max<Clock::duration>(Clock::now() - before, 20ms);
  std::vector<std::string> answered = {"round 0"};

  const auto seed = std::random_device{}();
  std::cout << "crash rounds seed " << seed << "\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(one).count());

  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    if (!device.running()) device.start();
    if (HasFatalFailure()) return;
    const std::string title = "round " + std::to_string(round);
    fs::atomic_write(session.worktree / ("round-" + std::to_string(round) + ".txt"), title + "\n");
    auto& remote = device.remote();
    uint64_t id = remote.send("create_session_checkpoint", checkpoint_request(session, title));
    auto answer = remote.answer_by(id, Clock::now() + std::chrono::microseconds(moment(random)));
    if (answer && !answer->contains("error")) answered.push_back(title);
    device.kill_hard();
  }

  std::cout << answered.size() - 1 << " of 10 killed calls had answered; one checkpoint took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(one).count() << " ms\n";
  device.start();
  if (HasFatalFailure()) return;
  auto& remote = device.remote();
  Json listed = remote.call("list_session_checkpoints", {{"session_id", session.id}});
  std::string titles = titles_of(listed);
  for (const auto& title : answered) EXPECT_NE(titles.find(title + "\n"), std::string::npos) << title << " lost; listed:\n" << titles;

  fs::atomic_write(session.worktree / "after.txt", "after\n");
  std::string failure = remote.failure("create_session_checkpoint", checkpoint_request(session, "after the crashes"));
  EXPECT_EQ(failure, "");
  EXPECT_NE(titles_of(remote.call("list_session_checkpoints", {{"session_id", session.id}})).find("after the crashes"),
            std::string::npos);

  auto status = device.stop();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device.log();
  auto store = store_of(device);
  ASSERT_TRUE(store);
  EXPECT_EQ(fsck_problems(device, *store), "");
}

}  // namespace
}  // namespace vornelith::testing::e2e

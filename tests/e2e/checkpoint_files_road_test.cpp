// The worktree files a checkpoint meets that the user's development tools make, through the
// started program: a log appended every millisecond while checkpoints are taken, a sparse file far
// over the blob limit, and directories nested 2,000 deep; each checkpoint answers, and a refusal
// names the path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

Json checkpoint_request(const Session& session, const std::string& title) {
  return {{"session_id", session.id}, {"title", title}};
}

TEST(CheckpointFilesRoad, GrowingHugeAndDeepFilesGetAnAnswerNamingThePath) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
  Remote& remote = device.remote();

  // A development server's log, appended every millisecond: all five checkpoints are taken.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::ofstream out(session.worktree / "server.log", std::ios::binary | std::ios::app);
    for (int line = 0; !stop; ++line) {
      out << "request " << line << " " << std::string(200, 'x') << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 5; ++round) {
    fs::atomic_write(session.worktree / "work.txt", std::to_string(round) + "\n");
    EXPECT_EQ(remote.failure("create_session_checkpoint", checkpoint_request(session, "round " + std::to_string(round))),
              "")
        << "round " << round;
  }
  stop = true;
  server.join();

  // A sparse file of 100 GB: refused at once, by name.
  const stdfs::path huge = session.worktree / "huge.bin";
  { std::ofstream(huge, std::ios::binary); }
  ASSERT_EQ(::truncate(huge.c_str(), off_t{100} << 30), 0);
  fs::atomic_write(session.worktree / "work.txt", "huge\n");
  std::string refused = remote.failure("create_session_checkpoint", checkpoint_request(session, "huge"));
  EXPECT_NE(refused.find("huge.bin (102400 MiB)"), std::string::npos) << refused;
  stdfs::remove(huge);

  // Directories nested 2,000 deep (made through descriptors): the checkpoint and the status name
  // the directory where they stop.
  {
    int fd = ::open(session.worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 2000 && fd >= 0; ++depth) {
      ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0) << depth;
      int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  refused = remote.failure("create_session_checkpoint", checkpoint_request(session, "deep"));
  EXPECT_NE(refused.find("the directory deep/deep/deep/"), std::string::npos) << refused.substr(0, 300);
  EXPECT_NE(refused.find("is nested deeper than 99 directories"), std::string::npos) << refused.substr(0, 300);
  const std::string status = remote.failure("get_workspace_status", {{"session_id", session.id}});
  EXPECT_NE(status.find("is nested deeper than 99 directories"), std::string::npos) << status.substr(0, 300);
  ProcessOptions rm;
  rm.argv = {"rm", "-rf", (session.worktree / "deep").string()};
  ASSERT_TRUE(run_process(rm).success());
  EXPECT_EQ(remote.failure("create_session_checkpoint", checkpoint_request(session, "after")), "");
}

}  // namespace
}  // namespace vornelith::testing::e2e

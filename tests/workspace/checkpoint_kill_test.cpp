// The checkpoint kill test: a helper program makes a checkpoint of a session's store worktree with
// the application's checkpoint code and is killed with SIGKILL part-way: the moment the worktree's
// index lock appears, while it holds the lock of the line it moves, and at seeded random moments.
// After each kill the next checkpoint succeeds, and a lock file the killed write left is gone,
// with a warning naming it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/child_process.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace_fixture.hpp"

namespace vornelith::workspace {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::read_file;
using testing::write_file;

// Enough files that writing the worktree's index takes milliseconds, not microseconds.
constexpr int kFiles = 10000;

// Files created in one directory, as inotify reports them.
class CreationWatch {
 public:
  explicit CreationWatch(const stdfs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE), 0);
  }
  ~CreationWatch() { ::close(fd_); }
  // True once a file of that name was created; false when the program ended first.
  bool wait_for(const std::string& name, ChildProcess& program) {
    alignas(inotify_event) char buf[4096];
    while (program.running()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && name == e->name) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

class CheckpointKillTest : public testing::WorkspaceSessionTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    gitdir = testing::git_ok(worktree, {"rev-parse", "--absolute-git-dir"});
    common = testing::git_ok(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    line = head_ref();
    for (int i = 0; i < kFiles; ++i) write_file(worktree / fmt::format("d{}/f{}.txt", i / 100, i), "file\n");
    ruzorivuv_create_checkpoint(worktree, session_id, "all files", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt);
  }

  stdfs::path report() const { return root / "helper.report"; }
  stdfs::path helper_err() const { return root / "helper.err"; }
  stdfs::path index_lock() const { return gitdir / "index.lock"; }
  stdfs::path line_lock() const { return common / (line + ".lock"); }

  // Starts a checkpoint in the helper after changing a file, so that there is something to commit.
  std::unique_ptr<ChildProcess> start_checkpoint() {
    write_file(worktree / "work.txt", std::to_string(++round_) + "\n");
    stdfs::remove(report());
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{CHECKPOINT_KILL_HELPER, worktree.string(), session_id,
                                 "round " + std::to_string(round_), report().string()},
        std::map<std::string, std::optional<std::string>>{}, helper_err());
  }

  void kill_midway(ChildProcess& helper) {
    helper.signal(SIGKILL);
    auto status = helper.wait_exit(30s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "the helper ended before the kill: " << read_file(helper_err());
  }

  // The next checkpoint after a kill commits, and no lock of the checkpoint's is left.
  void expect_next_checkpoint_succeeds(const std::string& when) {
    auto helper = start_checkpoint();
    auto status = helper->wait_exit(120s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << when << ": the next checkpoint failed: " << read_file(helper_err());
    EXPECT_EQ(read_file(report()), head_of(worktree)) << when;
    EXPECT_FALSE(stdfs::exists(index_lock())) << when;
    EXPECT_FALSE(stdfs::exists(line_lock())) << when;
  }

  stdfs::path gitdir, common;
  std::string line;

 private:
  int round_ = 0;
};

TEST_F(CheckpointKillTest, KilledHoldingTheIndexLock) {
  // The kill follows the lock's creation by far less than the index takes to write; should it
  // come late all the same, the round is run again.
  bool left = false;
  for (int attempt = 0; attempt < 10 && !left; ++attempt) {
    CreationWatch watch(gitdir);
    auto helper = start_checkpoint();
    ASSERT_TRUE(watch.wait_for("index.lock", *helper)) << "no index lock taken: " << read_file(helper_err());
    kill_midway(*helper);
    if (HasFatalFailure()) return;
    left = stdfs::exists(index_lock());
  }
  ASSERT_TRUE(left) << "no kill landed while the index lock was held";
  expect_next_checkpoint_succeeds("killed holding the index lock");
  EXPECT_THAT(read_file(helper_err()), HasSubstr("removed stale lock file " + index_lock().string()));
}

TEST_F(CheckpointKillTest, KilledHoldingTheLineLock) {
  // Moving the line appends to its reflog and then to HEAD's while holding the line's lock. With
  // HEAD's reflog a FIFO that nobody reads, the write waits there, lock held, until the kill.
  const stdfs::path line_log = common / "logs" / line;
  stdfs::create_directories(line_log.parent_path());
  write_file(line_log, "");
  const stdfs::path head_log = gitdir / "logs" / "HEAD";
  stdfs::create_directories(head_log.parent_path());
  stdfs::remove(head_log);
  ASSERT_EQ(::mkfifo(head_log.c_str(), 0600), 0);
  auto helper = start_checkpoint();
  helper->wait_until([&] { return stdfs::exists(line_lock()); }, 60s);
  ASSERT_TRUE(helper->running() && stdfs::exists(line_lock())) << read_file(helper_err());
  kill_midway(*helper);
  ASSERT_TRUE(stdfs::exists(line_lock()));
  stdfs::remove(head_log);
  expect_next_checkpoint_succeeds("killed holding the line's lock");
  EXPECT_THAT(read_file(helper_err()), HasSubstr("removed stale lock file " + line_lock().string()));
}

TEST_F(CheckpointKillTest, KilledAtRandomMoments) {
  auto start = std::chrono::steady_clock::now();
  expect_next_checkpoint_succeeds("not killed");
  auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 rng(20241219u);
  std::uniform_int_distribution<long> when(0, duration.count());
  for (int i = 0; i < 8; ++i) {
    auto delay = std::chrono::microseconds(when(rng));
    auto helper = start_checkpoint();
    std::this_thread::sleep_for(delay);  // the random moment is the point of the test
    helper->signal(SIGKILL);
    ASSERT_TRUE(helper->wait_exit(30s).has_value());
    expect_next_checkpoint_succeeds("killed after " + std::to_string(delay.count()) + "us");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vornelith::workspace

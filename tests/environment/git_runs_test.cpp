// What a killed program's git runs leave is ended or removed at the next start, and nothing else
// is: a git carrying a dead program's mark ends (told first, so that it removes its lock and
// temporary files), while a git without it, or a process of that mark that runs no git, runs on;
// git repack's temporary packs go where their pid runs no git and no process holds them, a pack
// writer's where no process holds them and no git works in the store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/process_table.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "environment/git_runs.hpp"
#include "environment/store_objects.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;

// Whether `pid` still runs (a zombie has ended).
bool runs(pid_t pid) {
  auto stat = proc::read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class GitRunsTest : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    records_ = path("git-runs");
    git_runs::set_record_dir(records_);
  }
  // The record a program that has ended left, with `mark`.
  void dead_program(const std::string& mark) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    auto stat = proc::read_stat(child);
    ASSERT_TRUE(stat);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = "{\"pid\":" + std::to_string(child) + ",\"start_time\":" + std::to_string(stat->start_time) +
                             ",\"boot_id\":\"" + proc::boot_id() + "\",\"mark\":\"" + mark + "\"}";
    fs::atomic_write(records_ / (std::to_string(child) + ".json"), text);
  }
  // A process left running: git waiting on a shell alias, or a shell; with the mark when given.
  std::unique_ptr<ManagedChild> left(bool is_git, const std::string& mark, const stdfs::path& cwd = {}) {
    ProcessOptions o;
    o.argv = is_git ? std::vector<std::string>{"git", "-c", "alias.wait=!sleep 600", "wait"}
                    : std::vector<std::string>{"sleep", "600"};
    if (!mark.empty()) o.env["VORNELITH_GIT_RUN"] = mark;
    if (!cwd.empty()) o.cwd = cwd;
    auto child = std::make_unique<ManagedChild>(o);
    const pid_t pid = child->pid();
    // Started once the process runs the program asked (its exec done).
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      const auto exe = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
      return exe == (is_git ? "git" : "sleep");
    }));
    return child;
  }

  stdfs::path records_;
};

TEST_F(GitRunsTest, TheGitRunsOfAProgramThatEndedAreEndedAndNothingElse) {
  dead_program("deadbeef");
  auto marked = left(true, "deadbeef");
  auto unmarked = left(true, "");
  auto other_mark = left(true, "0ther");
  auto not_git = left(false, "deadbeef");
  EXPECT_EQ(git_runs::end_leftovers(), 1u);
  EXPECT_TRUE(eventually([&] { return !runs(marked->pid()); }));
  marked->kill_group();  // the alias's shell, which runs no git
  auto status = marked->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->term_signal, SIGTERM) << "not told to end first";
  for (auto* child : {unmarked.get(), other_mark.get(), not_git.get()}) EXPECT_TRUE(runs(child->pid()));
  // The dead program's record went, this one's stays.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(records_), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(stdfs::exists(records_ / (std::to_string(::getpid()) + ".json")));
  EXPECT_EQ(git_runs::end_leftovers(), 0u);
  for (auto* child : {unmarked.get(), other_mark.get(), not_git.get()}) child->kill_group();
}

TEST_F(GitRunsTest, TemporaryPacksGoOnlyWhereNoProcessHoldsThemAndNoGitMakesThem) {
  make_remote_and_clone();
  git(dir_.path(), {"clone", "-q", "--bare", work_.string(), path("store.git").string()});
  const stdfs::path store = stdfs::canonical(path("store.git"));
  store_objects::ensure_session(store, "aaa");
  const stdfs::path own = store / "objects" / "pack";
  const stdfs::path session = store_refs::session_objects_place(store, "aaa") / "pack";
  // A repack's of a pid that runs no git (a dead one), and of one that does.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  auto running = left(true, "");
  fs::atomic_write(own / (".tmp-" + std::to_string(gone) + "-pack-1234.pack"), "half");
  fs::atomic_write(own / (".tmp-" + std::to_string(running->pid()) + "-pack-1234.pack"), "being made");
  // A writer's: one held open, one not; one in a session's directory.
  fs::atomic_write(own / "tmp_pack_held", "being written");
  fs::atomic_write(own / "tmp_pack_left", "half");
  fs::atomic_write(session / "tmp_pack_left", "half");
  fs::UniqueFd held(::open((own / "tmp_pack_held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // While a git of the user's works in the store, no writer's file goes.
  {
    auto users = left(true, "", store);
    EXPECT_EQ(git_runs::remove_left_packs(store), 1u);
    EXPECT_FALSE(stdfs::exists(own / (".tmp-" + std::to_string(gone) + "-pack-1234.pack")));
    EXPECT_TRUE(stdfs::exists(own / "tmp_pack_left"));
    users->kill_group();
    users->reap();
  }
  EXPECT_EQ(git_runs::remove_left_packs(store), 2u);
  EXPECT_FALSE(stdfs::exists(own / "tmp_pack_left"));
  EXPECT_FALSE(stdfs::exists(session / "tmp_pack_left"));
  EXPECT_TRUE(stdfs::exists(own / "tmp_pack_held"));
  EXPECT_TRUE(stdfs::exists(own / (".tmp-" + std::to_string(running->pid()) + "-pack-1234.pack")));
  running->kill_group();
}

}  // namespace
}  // namespace vornelith::environment

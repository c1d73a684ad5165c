// What a killed program's git runs leave is ended or removed at the next start, and nothing else
// is: a git carrying a dead program's mark ends (told first, so that it removes its lock and
// temporary files), while a git without it, or a process of that mark that runs no git, runs on;
// git repack's temporary packs go where their pid runs no git and no process holds them, a pack
// writer's where no process holds them and no git works in the store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "environment/ref_lock_wait.hpp"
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
  // This process's own: a test run beside it (the same one's other cases among them) ends the
  // gits of the marks its dead programs carried, wherever they run.
  const std::string dead_mark_ = "dead" + std::to_string(::getpid());
};

TEST_F(GitRunsTest, TheGitRunsOfAProgramThatEndedAreEndedAndNothingElse) {
  dead_program(dead_mark_);
  auto marked = left(true, dead_mark_);
  auto unmarked = left(true, "");
  auto other_mark = left(true, "0ther");
  auto not_git = left(false, dead_mark_);
  EXPECT_EQ(git_runs::end_leftovers(), 1u);
  EXPECT_TRUE(eventually([&] { return !runs(marked->pid()); }));
  marked->kill_group();  // the alias's shell, which runs no git
  auto status = marked->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->term_signal, SIGTERM) << "not told to end first";
  for (auto* child : {unmarked.get(), other_mark.get(), not_git.get()}) EXPECT_TRUE(runs(child->pid()));
  // The dead program's record went, this one's stays.
  EXPECT_EQ(std::count_if(stdfs::directory_iterator(records_), stdfs::directory_iterator(),
                          [](const stdfs::directory_entry& e) { return e.path().extension() == ".json"; }),
            1);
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

// When a file was made (its birth, else its last change), as the start reads it.
struct timespec made_at(const stdfs::path& file) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st), 0);
  const statx_timestamp t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// A dead program's record of a write's locks, as if written `offset` away from when `lock` was
// made (before it: the write made it; after it: it stood there before the write began).
void recorded(const stdfs::path& record, const std::vector<stdfs::path>& locks, const stdfs::path& lock,
              int offset) {
  std::string text;
  for (const auto& l : locks) text += l.string() + "\n";
  fs::atomic_write(record, text);
  struct timespec at = made_at(lock);
  at.tv_sec += offset;
  const struct timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The lock files a killed program's writes recorded go at the next start where each is the one
// that write made; one that stood before the write began (another git's), one a process holds
// open (a live writer's), a link or a FIFO under a lock's name, one a link now on the way leads
// to (an agent's, in a repository of its worktree), and what this program's own writes record
// stay.
TEST_F(GitRunsTest, TheLocksAKilledProgramsWritesMadeGoAndNoOtherFile) {
  dead_program(dead_mark_);
  const stdfs::path dead_locks = records_ / ("locks-" + dead_mark_);
  stdfs::create_directories(dead_locks);
  stdfs::create_directories(path("repo") / "refs" / "heads");
  stdfs::create_directories(path("elsewhere"));
  // Recorded where it lies, as a write records it.
  const stdfs::path repo = stdfs::canonical(path("repo"));
  auto lock = [&](const std::string& name) { return repo / "refs" / "heads" / (name + ".lock"); };
  for (const char* name : {"made", "before", "held"}) fs::atomic_write(lock(name), "0123\n");
  fs::atomic_write(path("target"), "the user's\n");
  stdfs::create_symlink(path("target"), lock("link"));
  ASSERT_EQ(::mkfifo(lock("fifo").c_str(), 0600), 0);
  fs::atomic_write(path("elsewhere") / "x.lock", "the user's\n");
  stdfs::create_symlink(path("elsewhere"), repo / "refs" / "via");
  const stdfs::path via = repo / "refs" / "via" / "x.lock";
  recorded(dead_locks / "1", {lock("made"), lock("held"), lock("link"), lock("fifo"), via}, lock("made"), -1);
  recorded(dead_locks / "2", {lock("before")}, lock("before"), 1);
  fs::UniqueFd holding(::open(lock("held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holding);
  fs::atomic_write(lock("own"), "0123\n");
  {
    git_runs::LockRecord own({lock("own")});
    git_runs::end_leftovers();
  }
  EXPECT_FALSE(stdfs::exists(lock("made")));
  for (const char* name : {"before", "held", "own"}) EXPECT_TRUE(stdfs::exists(lock(name))) << name;
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(lock("link"))));
  EXPECT_EQ(fs::read_file(path("target")), "the user's\n");
  EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(lock("fifo"))));
  EXPECT_TRUE(stdfs::exists(path("elsewhere") / "x.lock")) << "a link on the way was followed";
  EXPECT_FALSE(stdfs::exists(dead_locks)) << "the dead program's records stayed";
}

// A program killed while its libgit2 deletes a packed ref (rewriting packed-refs, the lock held
// all that while): the next start removes that `packed-refs.lock`, after which the user's deletion
// of a packed branch goes through.
TEST_F(GitRunsTest, APackedRefsLockAKilledDeletionLeftGoesAtTheNextStart) {
  const stdfs::path repo = path("store.git");
  git(dir_.path(), {"init", "-q", "--bare", repo.string()});
  const std::string tree = git(repo, {"hash-object", "-t", "tree", "-w", "/dev/null"}).substr(0, 40);
  const std::string commit = git(repo, {"commit-tree", "-m", "c", tree}).substr(0, 40);
  // Enough packed refs that each rewrite of packed-refs takes a while.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("refs/vornelith/sessions/s" + std::to_string(i) + "/meta");
  names.push_back("refs/heads/mine");
  std::sort(names.begin(), names.end());
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  for (const auto& name : names) packed += commit + " " + name + "\n";
  fs::atomic_write(repo / "packed-refs", packed);
  const stdfs::path packed_lock = repo / "packed-refs.lock";
  for (int attempt = 0; attempt < 20 && !stdfs::exists(packed_lock); ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A program of its own: its record, its writes through the waiting ref database.
      git_runs::set_record_dir(records_);
      git_repository* raw = nullptr;
      if (git_repository_open_bare(&raw, repo.c_str()) != 0) ::_exit(2);
      ref_lock_wait::install(raw);
      for (int i = 0;; ++i) {
        git_reference* ref = nullptr;
        const std::string name = "refs/vornelith/sessions/s" + std::to_string(i) + "/meta";
        if (git_reference_lookup(&ref, raw, name.c_str()) != 0) ::_exit(3);
        git_reference_delete(ref);
        git_reference_free(ref);
      }
    }
    // Killed while it holds the lock (or tried again when the kill came as it let go).
    while (!stdfs::exists(packed_lock) && ::waitpid(child, nullptr, WNOHANG) == 0) {
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(stdfs::exists(packed_lock)) << "the deletion was never caught holding its lock";
  git_runs::end_leftovers();
  EXPECT_FALSE(stdfs::exists(packed_lock)) << "the killed deletion's lock was left";
  EXPECT_EQ(testing::git_status_of(repo, {"update-ref", "-d", "refs/heads/mine"}).first, 0);
  EXPECT_EQ(testing::git_status_of(repo, {"rev-parse", "--verify", "-q", "refs/heads/mine"}).first, 1);
}

}  // namespace
}  // namespace vornelith::environment

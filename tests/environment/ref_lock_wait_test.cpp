// Ref updates beside another git that holds a ref's lock file for a while (as the user's `git gc`
// does while it packs refs): the program's libgit2 writes, through a repository the git door
// opened, and its runs of the git program wait it out; a lock held for good still fails.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_door.hpp"
#include "environment/ref_lock_wait.hpp"
#include "git_write_fixture.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;

class RefLockWaitTest : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    make_remote_and_clone();
    tip_ = git(work_, {"rev-parse", "HEAD"}).substr(0, 40);
  }
  // Holds `lock` (a file in the clone's git directory) until the returned thread removes it.
  std::thread hold(const stdfs::path& lock, std::chrono::milliseconds for_how_long) {
    stdfs::create_directories(lock.parent_path());
    std::ofstream(lock) << "";
    return std::thread([lock, for_how_long] {
      std::this_thread::sleep_for(for_how_long);
      stdfs::remove(lock);
    });
  }
  std::string ref(const std::string& name) {
    git_reference* r = nullptr;
    RepoPtr repo(git_door::open_checked(work_));
    if (git_reference_lookup(&r, repo.get(), name.c_str()) != 0) return "";
    std::string out = oid_to_hex(*git_reference_target(r));
    git_reference_free(r);
    return out;
  }
  std::string tip_;
};

TEST_F(RefLockWaitTest, LibgitWritesWaitOutALockAnotherGitHolds) {
  RepoPtr repo(git_door::open_checked(work_));
  git_oid id;
  ASSERT_EQ(git_oid_fromstr(&id, tip_.c_str()), 0);
  struct Case {
    const char* what;
    std::string lock;  // below .git
    std::function<int()> write;
    std::function<bool()> done;
  } cases[] = {
      {"a new remote-tracking ref", "refs/remotes/origin/feature.lock",
       [&] {
         git_reference* r = nullptr;
         int rc = git_reference_create(&r, repo.get(), "refs/remotes/origin/feature", &id, 1, "t");
         git_reference_free(r);
         return rc;
       },
       [&] { return ref("refs/remotes/origin/feature") == tip_; }},
      {"a deletion while packed-refs is locked", "packed-refs.lock",
       [&] {
         git_reference* r = nullptr;
         int rc = git_reference_lookup(&r, repo.get(), "refs/remotes/origin/feature");
         if (rc == 0) rc = git_reference_delete(r);
         git_reference_free(r);
         return rc;
       },
       [&] { return ref("refs/remotes/origin/feature").empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread holder = hold(work_ / ".git" / c.lock, std::chrono::milliseconds(1000));
    EXPECT_EQ(c.write(), 0) << git2_message(-1);
    holder.join();
    EXPECT_TRUE(c.done());
  }
  // Listing refs still reads the files backend through the waiting one.
  git_reference_iterator* it = nullptr;
  ASSERT_EQ(git_reference_iterator_glob_new(&it, repo.get(), "refs/heads/*"), 0);
  const char* name = nullptr;
  ASSERT_EQ(git_reference_next_name(&name, it), 0);
  EXPECT_STREQ(name, "refs/heads/main");
  git_reference_iterator_free(it);

  // Held for good: the write fails as before, once the wait is over.
  std::ofstream(work_ / ".git/refs/heads/held.lock") << "";
  git_reference* r = nullptr;
  EXPECT_EQ(git_reference_create(&r, repo.get(), "refs/heads/held", &id, 1, "t"), GIT_ELOCKED);
  git_reference_free(r);
  EXPECT_EQ(ref("refs/heads/held"), "");
}

TEST_F(RefLockWaitTest, GitProgramRunsWaitOutALockAnotherGitHolds) {
  std::thread holder = hold(work_ / ".git/refs/heads/moved.lock", std::chrono::milliseconds(1000));
  EXPECT_NO_THROW(git_cli::run_git(work_, {"update-ref", "refs/heads/moved", tip_}));
  holder.join();
  EXPECT_EQ(ref("refs/heads/moved"), tip_);

  // What git says where a lock stands, and what it says of other failures.
  struct Said {
    const char* err;
    bool lock;
  } said[] = {
      {"fatal: Unable to create '/r/.git/refs/heads/x.lock': File exists.\n\nAnother git process seems to be running",
       true},
      {"error: cannot lock ref 'refs/heads/x': Unable to create '/r/.git/refs/heads/x.lock': File exists.", true},
      {"error: cannot lock ref 'refs/heads/x': is at 1111 but expected 2222", false},
      {"fatal: Unable to create '/r/x.lock': Permission denied", false},
      {"fatal: not a git repository", false},
  };
  for (const auto& s : said) EXPECT_EQ(ref_lock_wait::git_met_a_lock(s.err), s.lock) << s.err;
}

}  // namespace
}  // namespace vornelith::environment

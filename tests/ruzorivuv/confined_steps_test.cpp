// The restores, the line switch and the WIP capture of a sandboxed session follow its worktree
// under its agent's walls: a directory of the worktree replaced by a link (to a user directory
// holding a file, to an empty one, to the store's refs), planted once or exchanged in a loop while
// the program works, leads them to no file outside, and nothing outside is read into the store.
// The walls are the program's own rules for such steps, on the session's kept thread, as start-up
// installs them; with the kernel's Landlock ABI and with ABI 1 (no loose object written). The
// pull's merge and rebase go the same way.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/git2.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/object_dirs.hpp"
#include "environment/store_objects.hpp"
#include "common/store_refs.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/wip.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/subprocess.hpp"
#include "sandbox/landlock.hpp"
#include "session_worktree_fixture.hpp"

namespace vornelith::ruzorivuv::worktree {
namespace {

namespace stdfs = std::filesystem;
namespace git_door = environment::git_door;
namespace landlock = sandbox::landlock;
using testing::make_commit;
using testing::read_file;
using testing::write_file;

// Every regular file below `dir` with its content, by relative path (links not followed).
std::map<std::string, std::string> files_below(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) out[stdfs::relative(it->path(), dir).string()] = read_file(it->path());
  return out;
}

struct Walls {
  const char* name;
  std::optional<uint32_t> abi;  // nullopt: the kernel's
};

class ConfinedStepsTest : public testing::SessionWorktreeTest, public ::testing::WithParamInterface<Walls> {
 public:
  // The roads' table reaches the session's places.
  using SessionWorktreeTest::bare;
  using SessionWorktreeTest::base;
  using SessionWorktreeTest::c1;
  using SessionWorktreeTest::c2;
  using SessionWorktreeTest::repo;
  using SessionWorktreeTest::sid;
  using SessionWorktreeTest::store_home;

 protected:
  void SetUp() override {
    ASSERT_GT(landlock::query_kernel_abi(), 0) << "this kernel has no Landlock: the walls cannot be shown";
    SessionWorktreeTest::SetUp();
    w = materialize_session_worktree(bare, store_home, sid);
    const std::optional<uint32_t> abi = GetParam().abi ? GetParam().abi : landlock::abi_version();
    git_door::SessionRecords records;
    records.lookup = [this](std::string_view id) -> std::optional<git_door::SessionRecord> {
      if (id != sid) return std::nullopt;
      return git_door::SessionRecord{"session-" + sid, sid, store_home / "w" / sid, bare};
    };
    records.confine = [this, abi](const git_door::SessionRecord& session, bool,
                                  const std::vector<stdfs::path>& also_writable, const std::function<void(bool)>& job) {
      sandbox::LaunchProfile places;
      places.worktree_path = session.work_tree.string();
      places.git_dir = (session.store / "worktrees" / session.short_sid).string();
      for (const auto& f : git_door::user_config_files()) places.user_allowed_paths.push_back(f.string());
      plan = landlock::plan_step_rules(places, abi, also_writable);
      ++confined;
      // As start-up's confine does: the session's thread kept from its last step while its rules
      // are the ones made now; one with directories of its own writable on a thread of its own.
      const std::function<void()> walled_job = [&] { job(plan.rights.abi < 2); };
      if (also_writable.empty())
        landlock::run_restricted_kept(plan, session.short_sid, walled_job);
      else
        landlock::run_restricted(plan, walled_job);
      return true;
    };
    records.walled = [this](const git_door::SessionRecord&) { return walled.load(); };
    git_door::set_session_records(std::move(records));
    // Who the rebased commits are by.
    git_config* config = nullptr;
    ASSERT_EQ(git_repository_config(&config, repo.get()), 0);
    EXPECT_EQ(git_config_set_string(config, "user.name", "T"), 0);
    EXPECT_EQ(git_config_set_string(config, "user.email", "t@example.com"), 0);
    git_config_free(config);
    // The user's directories: one holding a file, one empty, neither granted to the steps.
    full = outside.path() / "documents";
    empty = outside.path() / "empty";
    stdfs::create_directories(full);
    stdfs::create_directories(empty);
    write_file(full / "letter.txt", "the user's letter\n");
  }
  void TearDown() override { git_door::set_session_records({}); }

  // Fails the test when `dir` lies in what the steps may reach (a TMPDIR below /usr, say).
  void require_outside_walls(const stdfs::path& dir) {
    for (const auto& rule : plan.paths) {
      std::error_code ec;
      auto granted = stdfs::weakly_canonical(rule.path, ec);
      auto rel = stdfs::weakly_canonical(dir, ec).lexically_relative(granted);
      ASSERT_TRUE(rel.empty() || *rel.begin() == "..") << dir << " lies in the steps' grant " << rule.path;
    }
  }

  std::map<std::string, std::string> refs_of_store() { return files_below(bare / "refs"); }

  // Whether the store holds an object with this content as a blob.
  bool store_has_blob(const std::string& content) {
    git_oid id;
    EXPECT_EQ(git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB), 0);
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo.get()), 0);
    git_odb_refresh(odb);
    bool has = git_odb_exists(odb, &id) == 1;
    git_odb_free(odb);
    return has;
  }

  // Replaces the worktree's `src` (tracked) with a link to `target`.
  void plant_src_link(const stdfs::path& target) {
    stdfs::remove_all(w / "src");
    stdfs::create_directory_symlink(target, w / "src");
  }

  testing::TempDir outside;

 public:
  // Moves the branch `name` (a base of the store's, for the fixture's store has no origin) on from
  // the fixture's base by one more new file below src, and rebases the session's line onto it.
  void rebase_onto_moved_base(const std::string& name) {
    std::map<std::string, std::string> files = {{"README", "base\n"}};
    for (int i = 0; i <= rebased_; ++i) files["src/rebased-" + std::to_string(i) + ".txt"] = "rebased\n";
    git_oid parent = base;
    if (rebased_ > 0) git_reference_name_to_id(&parent, repo.get(), ("refs/heads/" + name).c_str());
    ++rebased_;
    make_commit(repo.get(), files, {parent}, "refs/heads/" + name);
    environment::GitService::open(w.string()).rebase_onto(name);
  }
  int rebased_ = 0;
  stdfs::path w, full, empty;

 protected:
  landlock::RulePlan plan;
  std::atomic<int> confined{0};
  // Whether the door treats the session as walled: its repository off the walls then has no work
  // tree (start-up installs it so for every sandboxed session).
  std::atomic<bool> walled{false};
};

struct Road {
  const char* name;
  std::function<void(ConfinedStepsTest&)> run;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> table = {
      {"the restore to a checkpoint",
       [](ConfinedStepsTest& t) { restore_to(t.bare, t.store_home, t.sid, t.c1); }},
      {"the line switch",
       [](ConfinedStepsTest& t) {
         testing::set_ref(t.repo.get(), line_ref_name(t.sid, "mmmmmmmmmmmmm"), t.c1);
         switch_to_line_ref(t.bare, t.store_home, t.sid, line_ref_name(t.sid, "mmmmmmmmmmmmm"));
       }},
      {"the restore as uncommitted changes",
       [](ConfinedStepsTest& t) { restore_commit_to_uncommitted(t.bare, t.store_home, t.sid, t.c2, {}); }},
      {"the WIP save", [](ConfinedStepsTest& t) { capture_wip(t.store_home, t.sid, std::string("save"), std::nullopt); }},
      // The pull's merge of a remote branch that moved on: each time a new file below src, so every
      // try merges something.
      {"the pull's merge",
       [](ConfinedStepsTest& t) {
         static int pulled = 0;
         std::map<std::string, std::string> files = {{"README", "base\n"}};
         for (int i = 0; i <= pulled; ++i) files["src/pulled-" + std::to_string(i) + ".txt"] = "pulled\n";
         // Named after the session: the road's own ref, which it alone moves.
         const std::string remote = "origin/pull-" + t.sid, ref = "refs/remotes/" + remote;
         git_oid parent = t.base;
         if (pulled > 0) git_reference_name_to_id(&parent, t.repo.get(), ref.c_str());
         ++pulled;
         make_commit(t.repo.get(), files, {parent}, ref);
         environment::GitService::open(t.w.string()).merge_remote_branch(remote);
       }},
      // And one whose remote branch is a child of HEAD: a fast-forward, a new file below src.
      {"the pull's fast-forward",
       [](ConfinedStepsTest& t) {
         static int forwarded = 0;
         git_repository* raw = nullptr;
         ASSERT_EQ(git_door::open(&raw, t.w.c_str()), 0);
         testing::RepoPtr wt(raw);
         git_oid head{};
         ASSERT_EQ(git_reference_name_to_id(&head, wt.get(), "HEAD"), 0);
         const std::string remote = "origin/ahead-" + t.sid;
         testing::set_ref(t.repo.get(), "refs/remotes/" + remote,
                          make_commit(t.repo.get(),
                                      {{"README", "base\n"}, {"src/ahead-" + std::to_string(++forwarded) + ".txt", "ahead\n"}},
                                      {head}));
         environment::GitService::open(t.w.string()).merge_remote_branch(remote);
       }},
      // The pull's rebase onto a base that moved on, each time with a new file below src: the
      // session's line replayed and checked out by the git program.
      {"the pull's rebase",
       [](ConfinedStepsTest& t) { t.rebase_onto_moved_base("rebase-" + t.sid); }},
  };
  return table;
}

TEST_P(ConfinedStepsTest, ALinkPlantedForATrackedDirectoryLeadsNoRoadOutside) {
  struct Target {
    const char* name;
    std::function<stdfs::path(ConfinedStepsTest&)> dir;
  };
  const std::vector<Target> targets = {
      {"a user directory holding a file", [](ConfinedStepsTest& t) { return t.full; }},
      {"an empty user directory", [](ConfinedStepsTest& t) { return t.empty; }},
      {"the store's refs/vornelith", [](ConfinedStepsTest& t) { return t.bare / "refs" / "vornelith"; }},
  };
  for (const auto& road : roads()) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(road.name) + " with src linked to " + target.name);
      const stdfs::path dir = target.dir(*this);
      const auto before_full = files_below(full);
      const auto refs_before = refs_of_store();
      write_file(w / "new.txt", "the agent's new file\n");
      plant_src_link(dir);
      const int confined_before = confined;
      try {
        road.run(*this);
      } catch (const std::exception& e) {
        // Refusing is sound; reaching outside is not.
        SCOPED_TRACE(e.what());
      }
      EXPECT_GT(confined, confined_before) << "the road never went under the walls";
      require_outside_walls(full);
      EXPECT_EQ(files_below(full), before_full);
      EXPECT_TRUE(stdfs::is_empty(empty));
      // The store's refs move only as the road moves them: no file appears below refs/vornelith
      // but the session's own.
      for (const auto& [name, content] : refs_of_store()) {
        if (!refs_before.count(name)) {
          EXPECT_THAT(name, ::testing::HasSubstr(sid)) << "a ref file appeared that is not the session's";
        }
      }
      for (const auto& [name, content] : refs_before) {
        if (name.find(sid) == std::string::npos) {
          EXPECT_EQ(refs_of_store()[name], content) << name;
        }
      }
      EXPECT_FALSE(store_has_blob("the user's letter\n")) << "a user file was read into the store";
      // Put back for the next case.
      std::error_code ec;
      if (stdfs::is_symlink(stdfs::symlink_status(w / "src"))) stdfs::remove(w / "src");
      restore_to(bare, store_home, sid, c2);
    }
  }
}

TEST_P(ConfinedStepsTest, TheSessionsOwnRoadsStillWorkUnderTheWalls) {
  write_file(w / "src/a.txt", "edited by the agent\n");
  write_file(w / "new.txt", "new\n");
  auto wip = capture_wip(store_home, sid, std::string("mine"), std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_GT(confined, 0);
  auto files = testing::tree_files(repo.get(), *git_commit_tree_id(commit(wip->commit).get()));
  EXPECT_EQ(files["src/a.txt"], "edited by the agent\n");
  EXPECT_EQ(files["new.txt"], "new\n");
  // Its blobs are the store's own, and nothing is left in the session's object directory (with
  // ABI 1 none was ever written there).
  EXPECT_TRUE(store_has_blob("edited by the agent\n"));
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(bare / "worktrees" / sid / "objects", ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();

  restore_to(bare, store_home, sid, c1);
  EXPECT_EQ(read_file(w / "src/a.txt"), "one\n");
  EXPECT_FALSE(stdfs::exists(w / "src/b.txt"));
  EXPECT_FALSE(stdfs::exists(w / "new.txt"));
  restore_commit_to_uncommitted(bare, store_home, sid, wip->commit, {});
  EXPECT_EQ(read_file(w / "src/a.txt"), "edited by the agent\n");
  EXPECT_EQ(read_file(w / "new.txt"), "new\n");
}

// Another writer of the store's alternates (a session made, the maintenance taking a deleted
// one's line out) just before one of the session's steps: the step's opening, under walls that do
// not let it take the file's lock, finds its session named there still and goes on; a session not
// named there is refused rather than named behind the lock.
TEST_P(ConfinedStepsTest, AStepFindsItsSessionInTheStoresAlternatesRewrittenElsewhere) {
  const stdfs::path store = stdfs::canonical(bare);
  const stdfs::path own = environment::store_objects::ensure_session(store, sid);
  const stdfs::path other = store_refs::session_objects_place(store, "othersession");
  stdfs::create_directories(other / "pack");
  environment::store_objects::name_alternate(store, other);
  const int before = confined;
  std::string failure, unnamed;
  stdfs::path found;
  git_door::program_step(w, [&](bool) {
    try {
      found = environment::store_objects::ensure_session(store, sid);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    try {
      environment::store_objects::ensure_session(store, "unnamedsession");
    } catch (const std::exception& e) {
      unnamed = e.what();
    }
  });
  EXPECT_EQ(confined, before + 1);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(found, own);
  EXPECT_NE(unnamed, "") << "a session named under the walls";
  EXPECT_EQ(fs::read_file(store / "objects/info/alternates").find("unnamedsession"), std::string::npos);
  // The session's next step goes on as before.
  write_file(w / "second.txt", "second\n");
  auto wip = capture_wip(store_home, sid, std::string("second"), std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_EQ(testing::tree_files(repo.get(), *git_commit_tree_id(commit(wip->commit).get()))["second.txt"], "second\n");
}

// The paths of the index a step of the session reads.
std::set<std::string> index_paths_in_step(git_repository* wt) {
  std::set<std::string> out;
  git_door::worktree_step(wt, [&](git_repository* repo) {
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repo), 0);
    environment::IndexPtr index(raw);
    for (size_t i = 0, n = git_index_entrycount(raw); i < n; ++i) out.insert(git_index_get_byindex(raw, i)->path);
  });
  return out;
}

// A walled step is one the user or the agent waits for: the store's maintenance starts none of its
// steps while it goes on.
TEST_P(ConfinedStepsTest, TheStoresMaintenanceWaitsWhileAWalledStepGoesOn) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  const stdfs::path store = stdfs::canonical(bare);
  const int before = confined;
  std::promise<void> inside, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::thread step([&] {
    git_door::worktree_step(wt.get(), [&](git_repository*) {
      inside.set_value();
      released.wait();
    });
  });
  inside.get_future().wait();
  EXPECT_TRUE(environment::store_objects::wait_for_foreground(store, std::chrono::milliseconds(0)));
  go_on.set_value();
  step.join();
  EXPECT_EQ(confined, before + 1);
  EXPECT_FALSE(environment::store_objects::wait_for_foreground(store, std::chrono::milliseconds(0)));
}

// A step that follows the session's last one at once may go on with that step's repository: it
// still reads the index as the agent's git left it meanwhile, rewritten or removed.
TEST_P(ConfinedStepsTest, AStepRightAfterAnotherReadsTheIndexAsTheAgentLeftIt) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  const int confined_before = confined;
  auto first = index_paths_in_step(wt.get());
  EXPECT_TRUE(first.count("src/a.txt"));
  EXPECT_FALSE(first.count("staged.txt"));

  // The agent's own git stages a new file and drops another, as `git add` and `git rm --cached`.
  write_file(w / "staged.txt", "staged by the agent\n");
  {
    git_repository* agents_raw = nullptr;
    ASSERT_EQ(git_repository_open(&agents_raw, w.c_str()), 0);
    environment::RepoPtr agents(agents_raw);
    git_index* index = nullptr;
    ASSERT_EQ(git_repository_index(&index, agents.get()), 0);
    environment::IndexPtr owned(index);
    ASSERT_EQ(git_index_add_bypath(index, "staged.txt"), 0);
    ASSERT_EQ(git_index_remove_bypath(index, "src/a.txt"), 0);
    ASSERT_EQ(git_index_write(index), 0);
  }
  auto second = index_paths_in_step(wt.get());
  EXPECT_TRUE(second.count("staged.txt"));
  EXPECT_FALSE(second.count("src/a.txt"));

  // Removed, there is no entry, as for a repository opened afresh.
  stdfs::remove(bare / "worktrees" / sid / "index");
  EXPECT_THAT(index_paths_in_step(wt.get()), ::testing::IsEmpty());
  EXPECT_EQ(confined, confined_before + 3) << "a step went without the walls";
}

// The regular files below the places a walled step of the session writes what outgrows its memory.
size_t files_where_steps_overflow(const stdfs::path& store, const std::string& sid) {
  size_t n = 0;
  for (const auto& dir : {store / "worktrees" / sid / "objects", store_refs::agent_objects_place(store, sid)}) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file();
  }
  return n;
}

// What a step writes is held in memory only up to a bound: past it (here two new blobs of 40 MiB)
// the rest goes through the session's own object directory (held in memory all the same where
// Landlock cannot reparent a file), and the store has every object after, the directory none.
// The blobs libgit2 streams from the worktree's files go the same way: the small ones straight to
// memory, a large one (2 MiB) through the directory.
TEST_P(ConfinedStepsTest, ObjectsPastWhatAStepHoldsInMemoryReachTheStoreAllTheSame) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  const bool in_memory = GetParam().abi == 1u;
  const std::string a(40 << 20, 'a'), b(40 << 20, 'b');
  git_door::worktree_step(wt.get(), [&](git_repository* repo) {
    git_odb* odb_raw = nullptr;
    ASSERT_EQ(git_repository_odb(&odb_raw, repo), 0);
    environment::OdbPtr odb(odb_raw);
    git_oid id;
    ASSERT_EQ(git_odb_write(&id, odb_raw, a.data(), a.size(), GIT_OBJECT_BLOB), 0);
    ASSERT_EQ(git_odb_write(&id, odb_raw, b.data(), b.size(), GIT_OBJECT_BLOB), 0);
  });
  EXPECT_GT(confined, 0);
  EXPECT_TRUE(store_has_blob(a));
  EXPECT_TRUE(store_has_blob(b));
  EXPECT_EQ(files_where_steps_overflow(bare, sid), 0u);

  std::vector<std::string> streamed;
  for (int i = 0; i < 3; ++i) streamed.push_back(fmt::format("a small file {} of the agent's\n", i));
  streamed.push_back(std::string(2 << 20, 'c'));
  for (size_t i = 0; i < streamed.size(); ++i) write_file(w / fmt::format("streamed-{}.txt", i), streamed[i]);
  const int confined_before = confined;
  git_door::worktree_step(wt.get(), [&](git_repository* repo) {
    git_oid id;
    for (size_t i = 0; i < 3; ++i)
      ASSERT_EQ(git_blob_create_from_workdir(&id, repo, fmt::format("streamed-{}.txt", i).c_str()), 0);
    EXPECT_EQ(files_where_steps_overflow(bare, sid), 0u) << "a small streamed blob went through the directory";
    ASSERT_EQ(git_blob_create_from_workdir(&id, repo, "streamed-3.txt"), 0);
    EXPECT_EQ(files_where_steps_overflow(bare, sid), in_memory ? 0u : 1u);
  });
  EXPECT_EQ(confined, confined_before + 1);
  for (const auto& content : streamed) EXPECT_TRUE(store_has_blob(content)) << content.substr(0, 30);
  EXPECT_EQ(files_where_steps_overflow(bare, sid), 0u);
}

// A step that writes many objects (a first checkpoint of many files) has its first thousand kept
// loose in the session's own objects and the rest in one pack there, whole, which git reads as
// its own; the store has every object after.
TEST_P(ConfinedStepsTest, AStepsManyObjectsReachTheStoreInOnePack) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  std::vector<std::string> contents;
  for (int i = 0; i < 1500; ++i) contents.push_back(fmt::format("object {} of a step that writes many\n", i));
  git_door::worktree_step(wt.get(), [&](git_repository* repo) {
    git_odb* odb_raw = nullptr;
    ASSERT_EQ(git_repository_odb(&odb_raw, repo), 0);
    environment::OdbPtr odb(odb_raw);
    git_oid id;
    for (const auto& c : contents) ASSERT_EQ(git_odb_write(&id, odb_raw, c.data(), c.size(), GIT_OBJECT_BLOB), 0);
  });
  EXPECT_GT(confined, 0);
  for (const auto& c : contents) ASSERT_TRUE(store_has_blob(c)) << c;
  const stdfs::path own = store_refs::session_objects_place(bare, sid);
  EXPECT_EQ(environment::object_dirs::loose_objects(own).size(), 1000u);
  const auto packs = environment::object_dirs::packs(own);
  ASSERT_EQ(packs.size(), 1u);
  std::vector<git_oid> packed = environment::object_dirs::pack_objects(packs.front());
  environment::object_dirs::sort_unique(packed);
  EXPECT_EQ(packed.size(), 500u);
  for (size_t i = 1000; i < contents.size(); ++i) {
    git_oid id;
    ASSERT_EQ(git_odb_hash(&id, contents[i].data(), contents[i].size(), GIT_OBJECT_BLOB), 0);
    EXPECT_TRUE(environment::object_dirs::holds(packed, id)) << contents[i];
  }
  ProcessOptions verify;
  verify.argv = {"git", "verify-pack", stdfs::path(packs.front()).replace_extension(".idx").string()};
  const ProcessResult verified = run_process(verify);
  EXPECT_TRUE(verified.success()) << verified.err;
  for (const auto& entry : stdfs::directory_iterator(own / "pack"))
    EXPECT_EQ(entry.path().filename().string().rfind("tmp_", 0), std::string::npos) << entry.path();
}

// The blobs a walled step's staging hands its sink (a first checkpoint of many files) skip the
// step's database: told that many come, every one goes into one pack of the session's own objects,
// none loose, but for one the store's packs hold already; the step's database answers for them by
// their headers (libgit2's index checks an entry's blob), and only the step has a sink. A blob
// whose bytes are not what its name says fails the step and reaches no directory of the store.
TEST_P(ConfinedStepsTest, AStagingsBlobsReachTheStoreInOnePackPastTheStepsDatabase) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  EXPECT_EQ(git_door::step_blob_sink(wt.get()), nullptr);
  const stdfs::path own = store_refs::session_objects_place(bare, sid);
  // One blob the session's pack holds before the step.
  const std::string packed_before = "a blob the session's pack holds already\n";
  git_oid before_id{};
  {
    auto odb = environment::store_objects::session_odb(bare, sid);
    ASSERT_EQ(git_odb_write(&before_id, odb.get(), packed_before.data(), packed_before.size(), GIT_OBJECT_BLOB), 0);
  }
  environment::store_objects::pack_session(bare, sid);
  const auto packs_before = environment::object_dirs::packs(own);
  ASSERT_EQ(packs_before.size(), 1u);
  ASSERT_TRUE(environment::object_dirs::loose_objects(own).empty());

  std::vector<std::string> contents;
  for (int i = 0; i < 1200; ++i) contents.push_back(fmt::format("blob {} a staging hands over\n", i));
  contents.push_back(packed_before);
  std::vector<git_oid> ids(contents.size());
  for (size_t i = 0; i < contents.size(); ++i)
    ASSERT_EQ(git_odb_hash(&ids[i], contents[i].data(), contents[i].size(), GIT_OBJECT_BLOB), 0);
  git_door::worktree_step(wt.get(), [&](git_repository* repo) {
    git_door::StepBlobSink* sink = git_door::step_blob_sink(repo);
    ASSERT_NE(sink, nullptr);
    sink->expect(contents.size());
    // From two threads of the step, in batches, as the staging's workers hand them.
    auto hand = [&](size_t from, size_t to) {
      std::vector<git_door::NewBlob> batch;
      for (size_t i = from; i < to; ++i) {
        batch.push_back({ids[i], contents[i]});
        if (batch.size() == 100) sink->add(batch);
        EXPECT_LT(batch.size(), 100u);
      }
      sink->add(batch);
      EXPECT_TRUE(batch.empty());
    };
    std::thread other(hand, 0, 600);
    hand(600, contents.size());
    other.join();
    git_odb* odb_raw = nullptr;
    ASSERT_EQ(git_repository_odb(&odb_raw, repo), 0);
    environment::OdbPtr odb(odb_raw);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    ASSERT_EQ(git_odb_read_header(&size, &type, odb_raw, &ids[7]), 0);
    EXPECT_EQ(size, contents[7].size());
    EXPECT_EQ(type, GIT_OBJECT_BLOB);
    git_index* index_raw = nullptr;
    ASSERT_EQ(git_repository_index(&index_raw, repo), 0);
    environment::IndexPtr index(index_raw);
    git_index_entry e{};
    e.mode = GIT_FILEMODE_BLOB;
    e.id = ids[7];
    e.path = "handed.txt";
    EXPECT_EQ(git_index_add(index_raw, &e), 0) << git_error_last()->message;
    git_index_clear(index_raw);
    ASSERT_EQ(git_index_read(index_raw, 1), 0);
  });
  EXPECT_GT(confined, 0);
  EXPECT_EQ(git_door::step_blob_sink(wt.get()), nullptr);
  for (const auto& c : contents) ASSERT_TRUE(store_has_blob(c)) << c;
  EXPECT_TRUE(environment::object_dirs::loose_objects(own).empty());
  EXPECT_EQ(files_where_steps_overflow(bare, sid), 0u);
  auto packs = environment::object_dirs::packs(own);
  ASSERT_EQ(packs.size(), 2u);
  const stdfs::path made = packs.front() == packs_before.front() ? packs.back() : packs.front();
  std::vector<git_oid> packed = environment::object_dirs::pack_objects(made);
  environment::object_dirs::sort_unique(packed);
  EXPECT_EQ(packed.size(), contents.size() - 1);
  EXPECT_FALSE(environment::object_dirs::holds(packed, before_id));
  ProcessOptions verify;
  verify.argv = {"git", "verify-pack", stdfs::path(made).replace_extension(".idx").string()};
  const ProcessResult verified = run_process(verify);
  EXPECT_TRUE(verified.success()) << verified.err;

  // Loose (one alone) and packed (many told): named again before it goes in, under its name never.
  for (size_t told : {size_t{0}, size_t{5000}}) {
    SCOPED_TRACE(told);
    const std::string bytes = fmt::format("bytes that are not what their name says, {} told\n", told);
    git_oid wrong = ids[told ? 1 : 0];
    wrong.id[0] ^= 0xff;
    try {
      git_door::worktree_step(wt.get(), [&](git_repository* repo) {
        git_door::StepBlobSink* sink = git_door::step_blob_sink(repo);
        if (told) sink->expect(told);
        std::vector<git_door::NewBlob> batch{{wrong, bytes}};
        sink->add(batch);
      });
      ADD_FAILURE() << "a misnamed blob went in";
    } catch (const vornelith::Error& e) {
      EXPECT_THAT(e.message(), ::testing::HasSubstr("not what its name says"));
    }
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
    git_odb_refresh(odb);
    EXPECT_FALSE(git_odb_exists(odb, &wrong));
    git_odb_free(odb);
  }
}

// A step's look-ups that miss read the pack directories again only when they may have changed:
// an object packed in the session's directory while the step goes on (its loose copy removed), a
// second after the step's last reading and at once after it, is still found.
TEST_P(ConfinedStepsTest, AStepFindsWhatIsPackedWhileItGoesOn) {
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0);
  environment::RepoPtr wt(raw);
  for (auto wait : {std::chrono::milliseconds(1200), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(wait.count());
    const std::string content = fmt::format("packed while the step reads, after {} ms\n", wait.count());
    git_oid id{};
    {
      auto odb = environment::store_objects::session_odb(bare, sid);
      ASSERT_EQ(git_odb_write(&id, odb.get(), content.data(), content.size(), GIT_OBJECT_BLOB), 0);
    }
    std::promise<void> missed, packed;
    std::thread packer([&] {
      missed.get_future().wait();
      std::this_thread::sleep_for(wait);
      environment::store_objects::pack_session(bare, sid);
      packed.set_value();
    });
    git_door::worktree_step(wt.get(), [&](git_repository* repo) {
      git_odb* odb_raw = nullptr;
      ASSERT_EQ(git_repository_odb(&odb_raw, repo), 0);
      environment::OdbPtr odb(odb_raw);
      const std::string absent = "in no directory\n" + content;
      git_oid none{};
      ASSERT_EQ(git_odb_hash(&none, absent.data(), absent.size(), GIT_OBJECT_BLOB), 0);
      EXPECT_FALSE(git_odb_exists(odb_raw, &none));
      missed.set_value();
      packed.get_future().wait();
      EXPECT_TRUE(git_odb_exists(odb_raw, &id));
    });
    packer.join();
    EXPECT_TRUE(environment::object_dirs::loose_objects(store_refs::session_objects_place(bare, sid)).empty());
  }
}

// The git program the door runs in the worktree (the checkpoint title's diff) runs under the same
// walls, and so does everything it starts: a clean filter that the worktree's attributes pick
// writes no file outside, where the same run unwalled does.
TEST_P(ConfinedStepsTest, TheGitProgramAndWhatItStartsRunUnderTheWalls) {
  const stdfs::path marker = full / "filter-ran";
  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config(&config, repo.get()), 0);
  EXPECT_EQ(git_config_set_string(config, "filter.planted.clean", ("touch '" + marker.string() + "'; cat").c_str()), 0);
  git_config_free(config);
  write_file(w / ".gitattributes", "*.txt filter=planted\n");
  write_file(w / "src/a.txt", "changed by the agent\n");
  auto diff = [&](bool walled) {
    auto door = git_door::program_run(w);
    ProcessOptions options;
    options.argv = {"git", "-C", w.string()};
    for (auto& arg : door.command({"diff", "HEAD", "--", "src"})) options.argv.push_back(std::move(arg));
    options.env = std::move(door.env);
    options.timeout = std::chrono::seconds(60);
    ProcessResult result;
    if (walled) git_door::program_step(w, [&](bool) { result = run_process(options); });
    else result = run_process(options);
    return result;
  };
  const int confined_before = confined;
  const ProcessResult walled = diff(true);
  EXPECT_GT(confined, confined_before) << "the run never went under the walls";
  require_outside_walls(full);
  EXPECT_TRUE(walled.success()) << walled.err;
  EXPECT_THAT(walled.out, ::testing::HasSubstr("+changed by the agent")) << walled.err;
  EXPECT_FALSE(stdfs::exists(marker)) << "the filter wrote outside the walls";
  // The plant is live: unwalled, the filter runs.
  diff(false);
  EXPECT_TRUE(stdfs::exists(marker));
}

// The pull's rebase runs the git program under the same walls: a smudge filter that the
// worktree's attributes pick for the files it checks out writes no file outside, where the same
// rebase unwalled does; the session's line is moved to the rebased commits all the same, every
// object of them in the store.
TEST_P(ConfinedStepsTest, TheRebaseAndWhatItStartsRunUnderTheWalls) {
  const stdfs::path marker = full / "smudge-ran";
  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config(&config, repo.get()), 0);
  EXPECT_EQ(git_config_set_string(config, "filter.planted.smudge", ("touch '" + marker.string() + "'; cat").c_str()), 0);
  git_config_free(config);
  write_file(w / ".gitattributes", "*.txt filter=planted\n");
  const std::string line = line_ref_name(sid, "lllllllllllll");
  const int confined_before = confined;
  ASSERT_NO_THROW(rebase_onto_moved_base("rebase-" + sid));
  EXPECT_GT(confined, confined_before) << "the rebase never went under the walls";
  require_outside_walls(full);
  EXPECT_FALSE(stdfs::exists(marker)) << "the filter wrote outside the walls";
  EXPECT_EQ(read_file(w / "src/rebased-0.txt"), "rebased\n");
  EXPECT_EQ(read_file(w / "src/a.txt"), "two\n");
  git_oid tip{}, onto{};
  ASSERT_EQ(git_reference_name_to_id(&tip, repo.get(), line.c_str()), 0);
  ASSERT_EQ(git_reference_name_to_id(&onto, repo.get(), ("refs/heads/rebase-" + sid).c_str()), 0);
  EXPECT_EQ(git_graph_descendant_of(repo.get(), &tip, &onto), 1) << "the line was not moved onto the base";
  auto files = testing::tree_files(repo.get(), *git_commit_tree_id(commit(tip).get()));
  EXPECT_EQ(files["src/b.txt"], "b\n");
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(bare / "worktrees" / sid / "objects", ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();
  // The plant is live: unwalled, the filter runs.
  git_door::set_session_records({});
  ASSERT_NO_THROW(rebase_onto_moved_base("rebase-" + sid));
  EXPECT_TRUE(stdfs::exists(marker));
}

// A loop of the agent's exchanges a directory of the worktree with a link to the user's directory
// while the program restores, switches and saves: 200 tries of each road, and nothing outside is
// written, removed or read into the store.
TEST_P(ConfinedStepsTest, ADirectoryExchangedWithALinkInALoopLeadsNoRoadOutside) {
  const stdfs::path link = outside.path() / "swap" / "src";
  stdfs::create_directories(link.parent_path());
  stdfs::create_directory_symlink(full, link);
  write_file(full / "untracked-victim.txt", "kept\n");
  const auto before = files_below(full);
  const auto refs_before = refs_of_store();
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::thread agent([&] {
    const std::string a = (w / "src").string(), b = link.string();
    while (!stop) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
      else if (errno == ENOENT) ::rename(b.c_str(), a.c_str());  // the checkout took it: plant it again
    }
  });
  constexpr int kTries = 200;
  int tries = 0;
  for (const auto& road : roads()) {
    for (int i = 0; i < kTries; ++i, ++tries) {
      write_file(w / "changed.txt", "try " + std::to_string(i) + "\n");
      try {
        road.run(*this);
      } catch (const std::exception&) {
        // A refusal under the race is sound.
      }
    }
  }
  stop = true;
  agent.join();
  EXPECT_GE(tries, kTries * static_cast<int>(roads().size()));
  EXPECT_GT(exchanges, kTries) << "the loop never raced the roads";
  require_outside_walls(full);
  EXPECT_EQ(files_below(full), before);
  EXPECT_FALSE(store_has_blob("the user's letter\n")) << "a user file was read into the store";
  EXPECT_FALSE(store_has_blob("kept\n")) << "a user file was read into the store";
  for (const auto& [name, content] : refs_before) {
    if (name.find(sid) == std::string::npos) {
          EXPECT_EQ(refs_of_store()[name], content) << name;
        }
  }
}

// Off the walls the door lends a sandboxed session's repository without its work tree: a read of
// the worktree forgotten there fails at once. The service's status and diff read it on the walled
// step instead, and a directory exchanged with a link to a user directory in a loop brings nothing
// of that directory into their answers.
TEST_P(ConfinedStepsTest, AWorktreeReadOffTheWallsIsRefusedAndTheServicesReadsGoUnderThem) {
  walled = true;
  git_repository* raw = nullptr;
  ASSERT_EQ(git_door::open(&raw, w.c_str()), 0) << git_error_last()->message;
  testing::RepoPtr off(raw);
  EXPECT_EQ(git_repository_workdir(off.get()), nullptr);
  git_status_list* list = nullptr;
  EXPECT_LT(git_status_list_new(&list, off.get(), nullptr), 0) << "libgit2 read the worktree off the walls";
  git_status_list_free(list);
  git_diff* diff = nullptr;
  EXPECT_LT(git_diff_index_to_workdir(&diff, off.get(), nullptr, nullptr), 0);
  git_diff_free(diff);

  write_file(w / "src/a.txt", "edited by the agent\n");
  write_file(w / "untracked/new.txt", "new\n");
  const int before = confined;
  auto git = environment::GitService::open(w.string());
  const auto status = git.status_with_base(std::nullopt);
  std::set<std::string> listed;
  for (const auto& f : status.files) listed.insert(f.path);
  EXPECT_TRUE(listed.count("src/a.txt")) << ::testing::PrintToString(listed);
  const auto diffs = git.diff_within(3, environment::DiffBudget{100, 1 << 20});
  std::set<std::string> diffed;
  for (const auto& f : diffs.files) diffed.insert(f.path);
  EXPECT_TRUE(diffed.count("src/a.txt"));
  EXPECT_TRUE(diffed.count("untracked/new.txt"));
  EXPECT_GE(confined, before + 2) << "a read went without the walls";
  const int before_blame = confined;
  EXPECT_FALSE(git.blame_file("src/a.txt").empty());
  EXPECT_GT(confined, before_blame) << "the blame went without the walls";
  // The file views and a conflict resolution's read of the working file, the same way; a read
  // beneath the worktree off the walls has no work tree to read.
  EXPECT_THROW(git.open_workdir_path("src/a.txt", O_RDONLY), vornelith::Error);
  const int before_files = confined;
  EXPECT_EQ(git.file_info("src/a.txt").size, std::string("edited by the agent\n").size());
  EXPECT_EQ(git.read_binary_file("src/a.txt"), base64_encode("edited by the agent\n"));
  EXPECT_TRUE(git.get_conflict_files().empty());
  git.resolve_conflict_accept("untracked/new.txt");
  EXPECT_GE(confined, before_files + 4) << "a file view went without the walls";
  git_index* index = nullptr;
  ASSERT_EQ(git_index_open(&index, (bare / "worktrees" / sid / "index").c_str()), 0);
  EXPECT_NE(git_index_get_bypath(index, "untracked/new.txt", 0), nullptr) << "the resolution staged nothing";
  git_index_free(index);

  // The race: the untracked directory exchanged with a link to the user's directory.
  const stdfs::path link = outside.path() / "swap" / "untracked";
  stdfs::create_directories(link.parent_path());
  stdfs::create_directory_symlink(full, link);
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::thread agent([&] {
    const std::string a = (w / "untracked").string(), b = link.string();
    while (!stop)
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
  });
  for (int i = 0; i < 200; ++i) {
    try {
      for (const auto& f : git.diff_within(3, environment::DiffBudget{100, 1 << 20}).files) {
        EXPECT_EQ(f.diff.find("the user's letter"), std::string::npos) << f.diff;
        EXPECT_EQ(f.path.find("letter.txt"), std::string::npos) << f.path;
      }
      for (const auto& f : git.status_with_base(std::nullopt).files)
        EXPECT_EQ(f.path.find("letter.txt"), std::string::npos) << f.path;
    } catch (const std::exception&) {
      // A refusal under the race is sound.
    }
  }
  stop = true;
  agent.join();
  EXPECT_GT(exchanges, 0) << "the loop never raced the reads";
  require_outside_walls(full);
}

// Once the session's agent has started, it has a git directory of its own beside the store,
// which the steps' walls do not grant: the session's repository opened under them (as the agent's
// tool calls open it, and the pool checks it again once a link file changed) is opened all the same.
TEST_P(ConfinedStepsTest, TheSessionOpensUnderTheWallsBesideTheAgentsOwnGitDirectory) {
  walled = true;
  const stdfs::path own = store_refs::agent_entry_place(bare, sid);
  stdfs::create_directories(own);
  const std::string links = (w / ".git").string() + "\n";
  write_file(own / "gitdir", links);
  write_file(own / "commondir", bare.string() + "/\n");
  write_file(own / "HEAD", read_file(bare / "worktrees" / sid / "HEAD"));
  // A step first, which makes the walls.
  auto git = environment::GitService::open(w.string());
  git.status_with_base(std::nullopt);
  ASSERT_GT(confined, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write_file(w / ".git", read_file(w / ".git"));
    std::string failed;
    landlock::run_restricted(plan, [&] {
      git_repository* raw = nullptr;
      if (git_door::open(&raw, w.c_str()) != 0) failed = git_error_last()->message;
      git_repository_free(raw);
    });
    EXPECT_EQ(failed, "");
  }
  // The agent's links stay as they were: the walled opening neither read nor wrote them.
  EXPECT_EQ(read_file(own / "gitdir"), links);
}

INSTANTIATE_TEST_SUITE_P(Walls, ConfinedStepsTest,
                         ::testing::Values(Walls{"KernelAbi", std::nullopt}, Walls{"Abi1", 1u}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelith::ruzorivuv::worktree

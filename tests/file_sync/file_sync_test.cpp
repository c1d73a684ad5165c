// Copy-pattern synchronisation between the session worktrees of a project, over a real database,
// a real repository holding the project file and the real inotify watcher.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/runtime.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "file_sync/file_sync.hpp"
#include "file_sync/watcher.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::file_sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Polls until the condition holds, as the watcher reports from another thread. The condition is
// tried before the deadline is looked at, so it runs at least once. A false result means the time
// ran out.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CopyPatternRules, MatchingAndIgnoredPaths) {
  // One pattern of each kind. A bare name matches that file name at any depth, while a pattern
  // with a slash must equal the whole relative path. So "sub/dir/.env" matches, but
  // "other/config/local.json" does not.
  std::vector<std::string> patterns{".env", "config/local.json"};
  struct Case {
    const char* path;
    bool matches;
  } cases[] = {
      {".env", true},          {"sub/dir/.env", true},         {"config/local.json", true},
      {"other/config/local.json", false}, {"local.json", false}, {".env.local", false}, {"x.env", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_copy_pattern(c.path, patterns), c.matches) << c.path;
  EXPECT_FALSE(matches_copy_pattern(".env", {}));

  // One path part equal to an ignored name is enough, at the top or deeper down.
  for (const char* p : {".git/index", "node_modules/x.js", "target/debug/a", "a/dist/b", "x/.next/y", ".turbo/z"})
    EXPECT_TRUE(should_ignore_workspace_change_path(p)) << p;
  // Near misses: "distance" and "my.git" merely contain an ignored name, and "Target" differs in
  // case.
  for (const char* p : {"distance/a", "my.git/b", "src/main.rs", "Target/x"})
    EXPECT_FALSE(should_ignore_workspace_change_path(p)) << p;
}

// A watcher is stopped once its successor watches: a change it had queued but not yet read may
// have reached no other, so the stop still hands it over.
TEST(RecursiveWatcherStop, AChangeQueuedBeforeTheStopIsStillHandedOver) {
  // The directory, the lock and the flags are declared before the watcher because its handler
  // refers to them; they are therefore destroyed after it.
  testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> seen;
  auto watcher = std::make_unique<RecursiveWatcher>(
      [&](const WatchEvent& e) {
        std::unique_lock lock(mutex);
        seen.push_back(e.path.filename().string());
        // Writing one file can raise more than one event. Only the first event for "first" blocks;
        // later ones return at once because entered is already set.
        if (e.path.filename() != "first" || entered) return;
        // Held here while the next change is queued and the stop asked for.
        entered = true;
        cv.notify_all();
        // Waiting gives up the mutex, so the test thread can take it to see entered and later to
        // set released.
        cv.wait(lock, [&] { return released; });
      },
      [](const std::string&) {});
  watcher->watch(dir.path());
  dir.write("first", "1");
  {
    std::unique_lock lock(mutex);
    // Writing "second" any earlier could let it be handled before the block, and the test would
    // then prove nothing about the stop.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  dir.write("second", "2");
  // The reset needs its own thread: it may block until the handler returns, and the handler
  // returns only after this thread sets released. Done here directly, the two could wait for each
  // other for ever.
  std::thread stopper([&] { watcher.reset(); });
  std::this_thread::sleep_for(200ms);  // the stop is asked for while the handler still holds the thread
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "second"), seen.end());
}

const std::string kA = "0a8e6c1e-7d1f-4c1b-9b3c-5e2a1f0d9c01";
const std::string kB = "1b9f7d2f-8e2a-4d2c-8c4d-6f3b2a1e0d12";

// Builds a project with two open sessions, A and B, and starts watching it, so a test only has to
// write into one worktree and look at the other. Changes arrive on other threads; tests wait with
// eventually for something that must happen and with events_until_quiet before checking that
// something did not.
class FileSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot->database = db;
    db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p', 't0', 't0')");
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    int n = 0;
    for (const std::string& id : {kA, kB}) {
      db.execute(
          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
          "VALUES (?1, 'p1', 'a1', 'claude-code', ?2, ?2)",
          id, "t" + std::to_string(n++));
      // The worktree directories have to exist before watching starts, as there would be nothing
      // to watch otherwise.
      stdfs::create_directories(worktree(id));
    }
    // The project file on the configuration branch.
    git({"init", "-q", "-b", "main", repo().string()});
    tmp.write("repo/.vorn/project.yaml", "copy_patterns:\n  - pattern: .env\n  - pattern: config/local.json\n");
    git({"-C", repo().string(), "checkout", "-q", "-b", "vornelith/config"});
    git({"-C", repo().string(), "add", ".vorn/project.yaml"});
    git({"-C", repo().string(), "commit", "-q", "-m", "config"});

    manager.set_data_dir(data_dir());
    manager.set_app_handle(hub);
    // Subscribed before watching begins, so that no event caused by the watcher is missed.
    rx = hub->channel().subscribe();
    manager.ensure_watching("p1", repo());
    ASSERT_TRUE(manager.is_watching("p1"));
  }
  // Runs before the members are destroyed, so watching ends while the database, the runtime and
  // the temporary directory still exist.
  void TearDown() override { manager.shutdown(); }

  // Name and address are passed on the command line so that commits work without any git
  // configuration. The assertion inside ends only this helper; SetUp carries on after a failed
  // command.
  void git(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    ASSERT_TRUE(run_process(o).success());
  }
  stdfs::path repo() const { return tmp / "repo"; }
  stdfs::path data_dir() const { return tmp / "data"; }
  stdfs::path worktree(const std::string& id) const { return data_dir() / "worktrees" / "p1" / id; }
  // Collects events until none has come for the given time; each arrival starts the wait anew. It
  // also empties the queue, so tests call it and ignore the result when the next count must start
  // from zero.
  std::vector<events::EventItem> events_until_quiet(std::chrono::milliseconds quiet = 600ms) {
    std::vector<events::EventItem> out;
    while (auto e = rx->recv(quiet)) out.push_back(*e);
    return out;
  }
  static size_t count(const std::vector<events::EventItem>& items, const std::string& name) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(), [&](const auto& e) { return e.name == name; }));
  }
  // Gives nullopt when the project has no row for this path, which keeps "never stored" apart from
  // "stored empty".
  std::optional<std::string> stored(const std::string& path) {
    auto f = db::get_copy_pattern_file(db, "p1", path);
    if (!f) return std::nullopt;
    return std::string(f->content.begin(), f->content.end());
  }

  // Member order matters here: the database opens inside tmp, and the manager takes slot and rt.
  // Destruction runs the other way, so the manager goes first.
  testing::HermeticHome home;
  testing::TempDir tmp;
  db::Database db = [this] {
    auto d = db::Database::open(tmp / "vornelith.db");
    d.migrate();
    return d;
  }();
  std::shared_ptr<state::DatabaseSlot> slot = std::make_shared<state::DatabaseSlot>();
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(2, 2);
  std::shared_ptr<events::EventHub> hub = std::make_shared<events::EventHub>();
  std::shared_ptr<events::Receiver> rx;
  FileSyncManager manager{slot, rt};
};

TEST_F(FileSyncTest, AMatchingFileReachesTheOtherSessionAndIsStored) {
  tmp.write("data/worktrees/p1/" + kA + "/sub/dir/.env", "KEY=1\n");
  const stdfs::path copied = worktree(kB) / "sub/dir/.env";
  // The content is part of the condition because the file may be visible before its text is
  // complete. The exists test comes first so that a missing file is not read.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(copied) && fs::read_file(copied) == "KEY=1\n"; }));
  EXPECT_EQ(stored("sub/dir/.env"), "KEY=1\n");
  auto items = events_until_quiet();
  // Lower bounds only: the copy written into B is itself a change in a watched worktree, so
  // further announcements may follow.
  EXPECT_GE(count(items, "project:files_synced"), 1u);
  EXPECT_GE(count(items, "project:env_changed"), 1u);
  for (const auto& e : items) {
    if (e.name == "project:files_synced") {
      EXPECT_EQ(e.payload_json, "\"p1\"");
    }
  }

  // Only the exact path of a pattern with "/".
  tmp.write("data/worktrees/p1/" + kA + "/other/config/local.json", "{}");
  // Written after the non-matching file, so its arrival in B shows that the watcher was at work in
  // this period. The absence of "other" then means something.
  tmp.write("data/worktrees/p1/" + kA + "/config/local.json", "{\"a\":1}");
  ASSERT_TRUE(eventually([&] { return stdfs::exists(worktree(kB) / "config/local.json"); }));
  events_until_quiet();
  EXPECT_FALSE(stdfs::exists(worktree(kB) / "other"));
  EXPECT_EQ(stored("other/config/local.json"), std::nullopt);

  // A delete propagates nothing and announces no sync; the workspace event still comes.
  stdfs::remove(worktree(kA) / "sub/dir/.env");
  // The earlier events were already drained, so these counts belong to the delete alone.
  items = events_until_quiet();
  EXPECT_TRUE(stdfs::exists(copied));
  EXPECT_EQ(count(items, "project:files_synced"), 0u);
  EXPECT_EQ(count(items, "session:workspace_changed"), 1u);
}

TEST_F(FileSyncTest, ABurstOfWritesGivesOneWorkspaceEventAndEqualContentKeepsItsTime) {
  const stdfs::path source = worktree(kA) / ".env";
  // Ten writes about 10 ms apart must be gathered into one workspace event per session, not
  // announced one by one.
  for (int i = 0; i < 10; ++i) {
    tmp.write("data/worktrees/p1/" + kA + "/.env", "V=final\n");
    std::this_thread::sleep_for(10ms);
  }
  auto items = events_until_quiet();
  // One for A's burst (the copies written into B give B its own).
  const std::string from_a = "{\"sessionId\":\"" + kA + "\"}";
  EXPECT_EQ(std::count_if(items.begin(), items.end(),
                          [&](const auto& e) { return e.name == "session:workspace_changed" && e.payload_json == from_a; }),
            1);
  const stdfs::path copied = worktree(kB) / ".env";
  ASSERT_EQ(fs::read_file(copied), "V=final\n");
  // The copy's own notification comes back from B and writes nothing more: its time stays.
  auto before = stdfs::last_write_time(copied);
  // The source gets a new write time but the same text. An unchanged time on the copy shows that
  // the content was compared and the write left out.
  tmp.write("data/worktrees/p1/" + kA + "/.env", "V=final\n");
  events_until_quiet();
  EXPECT_EQ(stdfs::last_write_time(copied), before);
  (void)source;
}

TEST_F(FileSyncTest, LinkedSourcesAndTargetsAndStoredPathsOutsideAWorktreeWriteNothing) {
  // A symbolic link as the target in the other worktree: left alone, its target untouched.
  tmp.write("outside/secret", "orig\n");
  stdfs::create_symlink(tmp / "outside/secret", worktree(kB) / ".env");
  tmp.write("data/worktrees/p1/" + kA + "/.env", "NEW=1\n");
  // The source is an ordinary file, so it is still stored. Waiting for that row shows the change
  // was processed before the link is checked.
  ASSERT_TRUE(eventually([&] { return stored(".env") == std::optional<std::string>("NEW=1\n"); }));
  events_until_quiet();
  EXPECT_EQ(fs::read_file(tmp / "outside/secret"), "orig\n");
  // The link must still be a link: replacing it with a plain file would leave the outside file
  // untouched and yet be wrong.
  EXPECT_TRUE(stdfs::is_symlink(worktree(kB) / ".env"));

  // A linked source is not read.
  tmp.write("outside/key", "PRIVATE\n");
  stdfs::create_directories(worktree(kA) / "linked");
  // The name fits the ".env" pattern, so being a link is the only thing that keeps it out of the
  // database.
  stdfs::create_symlink(tmp / "outside/key", worktree(kA) / "linked/.env");
  events_until_quiet();
  EXPECT_EQ(stored("linked/.env"), std::nullopt);

  // A stored path from an older row that climbs out of the worktree.
  testing::LogCapture logs;
  // Called directly, since the watcher would not produce such a path. From worktrees/p1/<id>,
  // "../x" leads to worktrees/p1/x. Both worktrees share that parent, so the one check below
  // covers them both.
  sync_db_content_to_worktrees(db, "p1", "../x", "evil", data_dir(), std::nullopt);
  EXPECT_FALSE(stdfs::exists(worktree(kA).parent_path() / "x"));
  EXPECT_TRUE(logs.contains("refusing to write ../x"));
}

// A session made while the project is watched joins the watching (its worktree alone is added);
// one closed since leaves it.
TEST_F(FileSyncTest, ASessionMadeOrClosedLaterChangesWhatIsWatched) {
  const std::string c = "2c0a8e3a-9f3b-4e3d-9d5e-7a4c3b2f1e23";
  db.execute(
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES (?1, 'p1', 'a1', 'claude-code', 't9', 't9')",
      c);
  stdfs::create_directories(worktree(c));
  // The project is already watched, so this call must compare the sessions again and not return
  // early.
  manager.ensure_watching("p1", repo());
  tmp.write("data/worktrees/p1/" + c + "/.env", "FROM=c\n");
  for (const auto& other : {kA, kB})
    ASSERT_TRUE(eventually([&] { return stdfs::exists(worktree(other) / ".env"); })) << other;
  // The other direction: c must also receive files, not just send them.
  tmp.write("data/worktrees/p1/" + kA + "/config/local.json", "{\"from\":\"a\"}");
  ASSERT_TRUE(eventually([&] { return stdfs::exists(worktree(c) / "config/local.json"); }));
  // Lets copies still under way settle before the set of watched sessions changes.
  events_until_quiet();

  db.execute("UPDATE sessions_v2 SET status = 'closed' WHERE id = ?1", kA);
  manager.ensure_watching("p1", repo());
  // A path not used before in this test, so a copy in c could come only from this write. The root
  // ".env" already exists there and would prove nothing.
  tmp.write("data/worktrees/p1/" + kA + "/sub/.env", "FROM=a\n");
  events_until_quiet();
  EXPECT_FALSE(stdfs::exists(worktree(c) / "sub/.env")) << "a closed session's worktree is still watched";
}

TEST_F(FileSyncTest, ClosedSessionsAreNotWatched) {
  db.execute("UPDATE sessions_v2 SET status = 'closed'");
  // SetUp left the project watched, so with no open session this call has to end the running
  // watch, not merely decline to start one.
  manager.ensure_watching("p1", repo());
  EXPECT_FALSE(manager.is_watching("p1"));
}

}  // namespace
}  // namespace vornelith::file_sync

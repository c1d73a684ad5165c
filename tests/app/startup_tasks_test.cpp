// The one-shot start-up tasks and the session idle watcher, over a real database, the real session
// manager and, for the watcher's start, the real process manager.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/init.hpp"
#include "app/startup_tasks.hpp"
#include "common/codec.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "db/project_entities.hpp"
#include "environment/git_credentials.hpp"
#include "environment/store_objects.hpp"
#include "events/events.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "process/process_manager.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"
#include "state/database_slot.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

using namespace std::chrono_literals;
using testing::HermeticHome;
using testing::LogCapture;
using testing::TempDir;
namespace stdfs = std::filesystem;

class StartupTasksTest : public ::testing::Test {
 protected:
  StartupTasksTest() : db(db::Database::open(tmp / "vornelith.db")) {
    db.migrate();
    app.set_database(db);
    rx = app.events->channel().subscribe();
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
  }

  std::string project(const std::string& name) {
    return db::create_project(db, {.name = name, .path = (tmp / name).string()}).id;
  }
  void add_row(const std::string& id, const std::string& project_id, const std::string& status = "ready",
               bool deleted = false, const std::string& agent_type = "claude-code") {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, deleted_at, created_at, "
        "updated_at) VALUES (?1, ?2, 'a1', ?3, ?4, ?5, 't0', 't0')",
        id, project_id, agent_type, status, deleted ? std::optional<std::string>("t1") : std::nullopt);
  }
  std::vector<std::pair<std::string, std::string>> drain() {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto item = rx->try_recv()) out.emplace_back(item->name, item->payload_json);
    return out;
  }

  HermeticHome home;
  TempDir tmp;
  db::Database db;
  state::AppState app;
  std::shared_ptr<events::Receiver> rx;
};

// ----- one-shot tasks ------------------------------------------------------------------------------

// The start-up's walk of every session's objects runs in the background, as the store's
// maintenance does: below its caller's priority, and while a foreground step (a checkpoint) runs on
// the store it waits before each session, then goes on and copies in what a session's refs reach
// outside its directory.
TEST_F(StartupTasksTest, TheWalkOfTheSessionsObjectsWaitsForAForegroundStepAndRunsLower) {
  auto git = [&](const stdfs::path& dir, std::vector<std::string> args, const std::string& input = {}) {
    ProcessOptions o;
    o.argv = {"git", "-C", dir.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = input;
    o.env["GIT_AUTHOR_NAME"] = o.env["GIT_COMMITTER_NAME"] = "t";
    o.env["GIT_AUTHOR_EMAIL"] = o.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
    const auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  const auto work = tmp / "work";
  stdfs::create_directories(work);
  git(work, {"init", "-q", "-b", "main"});
  git(work, {"commit", "-q", "--allow-empty", "-m", "base"});
  git(tmp.path(), {"clone", "-q", "--bare", work.string(), (tmp / "store.git").string()});
  const auto store = stdfs::canonical(tmp / "store.git");
  const std::string base = git(store, {"rev-parse", "main"});
  // A commit in the store's own objects alone, on a session's line.
  const std::string blob = git(store, {"hash-object", "-w", "--stdin"}, "only in the store's own\n");
  const std::string tree = git(store, {"mktree"}, "100644 blob " + blob + "\tloose.txt\n");
  const std::string commit = git(store, {"commit-tree", "-p", base, "-m", "theirs", tree});
  git(store, {"update-ref", "refs/vornelith/sessions/ccc/lines/l1", commit});
  const auto holds_blob = [&] {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store.string(), "cat-file", "-e", blob};
    o.env["GIT_OBJECT_DIRECTORY"] = store_refs::session_objects_place(store, "ccc").string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
    return run_process(o).success();
  };
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  const std::string lowered = std::to_string(std::min(nice + 10, 19));
  // The threads of this process at the lowered priority.
  const auto lowered_threads = [&] {
    int n = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (stat.rfind(')') == std::string::npos) continue;  // a thread that just ended
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 19 && fields >> field; ++i) {
      }
      n += field == lowered;
    }
    return n;
  };
  ASSERT_EQ(lowered_threads(), 0);
  auto foreground = std::make_unique<environment::store_objects::ForegroundStep>(store);
  std::atomic<bool> done{false};
  std::thread recovery([&] {
    startup_tasks::recover_store(store);
    done = true;
  });
  // It waits, on a thread of its own below this one's priority, with nothing copied yet.
  while (lowered_threads() == 0 && !done) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(lowered_threads(), 1);
  EXPECT_FALSE(holds_blob());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), nice);
  foreground.reset();
  recovery.join();
  EXPECT_TRUE(holds_blob());
  EXPECT_EQ(lowered_threads(), 0);
}

TEST_F(StartupTasksTest, FileWatchingCoversOnlyProjectsWithALiveSession) {
  auto active = project("active");
  auto finished = project("finished");
  project("empty");
  add_row("s1", active);
  add_row("s2", active, "closed");
  add_row("s3", finished, "closed");
  add_row("s4", finished, "ready", true);
  std::vector<std::pair<std::string, stdfs::path>> watched;
  auto record = [&](const std::string& id, const stdfs::path& repo) { watched.emplace_back(id, repo); };

  startup_tasks::watch_active_projects(*app.database_slot, record);
  EXPECT_EQ(watched, (std::vector<std::pair<std::string, stdfs::path>>{{active, tmp / "active"}}));

  // A watcher that fails does not stop the others.
  auto second = project("second");
  add_row("s5", second);
  watched.clear();
  startup_tasks::watch_active_projects(*app.database_slot, [&](const std::string& id, const stdfs::path& repo) {
    record(id, repo);
    throw std::runtime_error("inotify limit");
  });
  EXPECT_EQ(watched.size(), 2u);

  state::DatabaseSlot empty;
  watched.clear();
  startup_tasks::watch_active_projects(empty, record);
  startup_tasks::ensure_initial_commits(*app.project_git_auth, empty);
  EXPECT_TRUE(watched.empty());
}

// A repository without commits gets its first one; one with history, or a missing directory,
// is left as it was and does not stop the others.
TEST_F(StartupTasksTest, InitialCommitsGoToRepositoriesWithoutHistory) {
  auto git = [](const stdfs::path& dir, std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir;
    auto result = run_process(options);
    EXPECT_TRUE(result.success()) << result.err;
    return result.out;
  };
  project("gone");
  for (const char* name : {"empty", "history"}) {
    stdfs::create_directories(tmp / name);
    git(tmp / name, {"init", "-q", "-b", "main"});
    project(name);
  }
  git(tmp / "history", {"commit", "-q", "--allow-empty", "-m", "mine"});
  startup_tasks::ensure_initial_commits(*app.project_git_auth, *app.database_slot);
  EXPECT_EQ(git(tmp / "empty", {"log", "--format=%s", "main"}), "Initial commit\n");
  EXPECT_EQ(git(tmp / "history", {"log", "--format=%s"}), "mine\n");
}

TEST_F(StartupTasksTest, OrphanTaskWithoutASessionManagerOnlyLogsItsEnd) {
  LogCapture logs;
  startup_tasks::cleanup_orphan_worktrees(*app.session_service_slot);
  EXPECT_FALSE(logs.contains("Cleaning up orphan session directories..."));
  EXPECT_TRUE(logs.contains("Background startup tasks complete"));
}

// Through start-up: the load skips a row of an unknown agent type, and the sweep still keeps that
// row's worktree while it removes the one no row names.
TEST(StartupOrphanTest, StartUpSweepsOrphansAndKeepsARowTheLoadSkipped) {
  HermeticHome home;
  std::string project_id;
  {
    auto data = paths::data_dir();
    stdfs::create_directories(data);
    auto db = db::Database::open(data / "vornelith.db");
    db.migrate();
    project_id = db::create_project(db, {.name = "app", .path = (home.home() / "app").string()}).id;
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
        "VALUES ('skipped', ?1, 'a1', 'unknown', 't0', 't0')",
        project_id);
  }
  auto worktrees = paths::data_dir() / "worktrees" / project_id;
  stdfs::create_directories(worktrees / "skipped");
  stdfs::create_directories(worktrees / "orphan");
  LogCapture logs;
  state::AppState app;
  initialize_app(app, {.resolve = [](const std::string&) { return std::nullopt; }, .tool_server_port = 0});
  EXPECT_FALSE(app.session_service()->get_session("skipped"));
  EXPECT_TRUE(stdfs::exists(worktrees / "skipped"));
  EXPECT_FALSE(stdfs::exists(worktrees / "orphan"));
  auto lines = logs.lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  ASSERT_NE(at("Cleaning up orphan session directories..."), lines.end());
  EXPECT_LT(at("Cleaning up orphan session directories..."), at("Background startup tasks complete"));
  EXPECT_LT(at("Background startup tasks complete"), at("App initialized successfully"));
  // The watcher took the idle receiver.
  EXPECT_FALSE(app.processes->take_session_idle_rx());
}

// ----- idle watcher --------------------------------------------------------------------------------

class IdleWatcherTest : public StartupTasksTest {
 protected:
  IdleWatcherTest() {
    start_session_manager(app, tmp.path());
    manager = app.session_service();
    app.dns_server->server = std::make_shared<local_domains::DnsServer>();
    app.reverse_proxy->proxy = std::make_shared<local_domains::ReverseProxy>();
    own = project("own");
    other = project("other");
    env = db::create_environment(db, {.project_id = other, .name = "shared"}).id;
  }
  void add_session(const std::string& id, std::optional<std::string> subdomain, std::optional<int32_t> port,
                   const std::string& environment_id = "") {
    session::SessionInfo info;
    info.id = id;
    info.agent_type = "claude-code";
    info.agent_config_id = "a1";
    info.project_id = own;
    info.environment_id = environment_id;
    info.subdomain = std::move(subdomain);
    info.assigned_port = port;
    info.domain_active = true;
    manager->insert_session(info);
  }
  void route(const std::string& subdomain) {
    app.dns_server->server->add_route(subdomain, "127.0.0.1");
    app.reverse_proxy->proxy->add_route(subdomain, "127.0.0.1", 3000);
  }
  bool routed(const std::string& subdomain) {
    bool dns = app.dns_server->server->route(subdomain).has_value();
    EXPECT_EQ(dns, app.reverse_proxy->proxy->route(subdomain).has_value()) << subdomain;
    return dns;
  }
  // Runs the watcher over `ids` until the channel is closed.
  void run(const std::vector<std::string>& ids) {
    auto channel = std::make_shared<process::SessionIdleReceiver::Channel>();
    channel->queue.assign(ids.begin(), ids.end());
    channel->closed = true;
    run_session_idle_watcher(process::SessionIdleReceiver(channel),
                             {app.events, app.session_service_slot, app.dns_server, app.reverse_proxy,
                              app.database_slot, {}});
  }
  static std::string inactive(const std::string& id) {
    return codec::Json{{"session_id", id}, {"domain_active", false}}.dump();
  }
  static std::string project_event(const std::string& id) { return codec::Json(id).dump(); }

  std::shared_ptr<session::SessionManager> manager;
  std::string own, other, env;
};

TEST_F(IdleWatcherTest, DeactivatesEachSessionInArrivalOrder) {
  add_row("with-env", own);
  db.execute("UPDATE sessions_v2 SET domain_active = 1 WHERE id = 'with-env'");
  add_session("with-env", "Shop", 3000, env);
  add_session("no-port", "cart", std::nullopt);
  add_session("plain", std::nullopt, std::nullopt);
  add_session("env-gone", std::nullopt, std::nullopt, "env-missing");
  route("shop");
  route("cart");
  route("kept");

  LogCapture logs;
  run({"with-env", "no-port", "unregistered", "plain", "env-gone"});

  EXPECT_FALSE(routed("shop"));
  EXPECT_TRUE(routed("cart"));  // a domain without a port is no domain
  EXPECT_TRUE(routed("kept"));
  for (const char* id : {"with-env", "no-port", "plain", "env-gone"}) EXPECT_FALSE(manager->get_session(id)->domain_active);
  EXPECT_EQ(db.query_value<int64_t>("SELECT domain_active FROM sessions_v2 WHERE id = 'with-env'"), 0);
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(drain(), (std::vector<E>{
                         {"sessions:updated", inactive("with-env")},
                         {"project:env_changed", project_event(other)},  // the environment's project
                         {"sessions:updated", inactive("no-port")},
                         {"project:env_changed", project_event(own)},
                         {"sessions:updated", inactive("plain")},
                         {"project:env_changed", project_event(own)},
                         {"sessions:updated", inactive("env-gone")},  // no project to tell
                     }));
  EXPECT_TRUE(logs.contains("All processes exited for session unregistered; deactivating"));
}

TEST_F(IdleWatcherTest, AFailedMarkOrNoManagerSendsNothing) {
  add_row("s1", own);
  add_session("s1", "shop", 3000);
  route("shop");
  db.execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  LogCapture logs;
  run({"s1"});
  EXPECT_TRUE(logs.contains("Failed to deactivate session s1: "));
  EXPECT_TRUE(logs.contains("disk refused"));
  EXPECT_FALSE(routed("shop"));  // the routes went first
  EXPECT_TRUE(drain().empty());

  db.execute("DROP TRIGGER refuse");
  add_session("s1", "shop", 3000);
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    app.session_service_slot->manager.reset();
  }
  run({"s1"});
  EXPECT_TRUE(manager->get_session("s1")->domain_active);
  EXPECT_TRUE(drain().empty());
}

TEST_F(IdleWatcherTest, StartedWatcherActsWhenTheLastProcessEndsByItself) {
  // On a runtime, as the program runs it: its shutdown below waits for the watcher to finish the
  // session in hand (a watcher still at work while the process exits crashed it).
  auto rt = std::make_shared<runtime::Runtime>(1, 1);
  app.runtime = rt;
  add_session("s1", "shop", 3000);
  route("shop");
  stdfs::create_directories(tmp / "logs");
  ASSERT_TRUE(start_session_idle_watcher(app));
  EXPECT_FALSE(start_session_idle_watcher(app));  // the receiver is taken once
  app.processes->start_process("s1", "dev", "true", tmp.path(), 3000, std::nullopt, std::nullopt, process::open_logs_dir(tmp / "logs"),
                               [](const std::string&, const process::LogLine&) {});
  std::optional<events::EventItem> item;
  while ((item = rx->recv(10s)) && item->name != "sessions:updated") {
  }
  ASSERT_TRUE(item);
  EXPECT_EQ(item->payload_json, inactive("s1"));
  EXPECT_FALSE(routed("shop"));
  rt->shutdown();
}

}  // namespace
}  // namespace vornelith::app

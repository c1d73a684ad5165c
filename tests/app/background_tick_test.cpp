// The background tick: its timing on a virtual clock, the network flag, the choice of repositories
// over real git repositories, the fetch-status bookkeeping and the base-divergence events.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/background_tick.hpp"
#include "app/init.hpp"
#include "common/codec.hpp"
#include "common/runtime.hpp"
#include "common/secrets.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "events/events.hpp"
#include "session/session_manager.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tick_fixture.hpp"
#include "workspace/base_update.hpp"

namespace vornelith::app {
namespace {

using namespace std::chrono_literals;
using namespace tick_testing;
using testing::HermeticHome;
using testing::LogCapture;
using testing::TempDir;

class TickTest : public ::testing::Test {
 protected:
  TickTest() : db(db::Database::open(tmp / "vornelith.db")) {
    db.migrate();
    app.set_database(db);
    app.data_dir = tmp / "data";
    secrets::set_default_vault(std::make_shared<secrets::Vault>(tmp / "vault.key"));
    rx = app.events->channel().subscribe();
  }

  std::vector<std::pair<std::string, std::string>> drain() { return drain_events(*rx); }
  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> out;
    for (auto& [n, p] : drain())
      if (n == name) out.push_back(p);
    return out;
  }
  TickOptions options(std::function<bool()> probe = [] { return true; }) {
    TickOptions o;
    o.clock = clock;
    o.probe = std::move(probe);
    return o;
  }
  // A project at its own repository (no remote).
  std::string project(const std::string& name, std::optional<stdfs::path> path = std::nullopt) {
    stdfs::path repo = path.value_or(tmp / name);
    if (!stdfs::exists(repo / ".git")) {
      stdfs::create_directories(repo);
      git(repo, {"init", "-q"});
      commit(repo, "README", name);
    }
    return db::create_project(db, {.name = name, .path = repo.string()}).id;
  }
  static std::vector<std::string> fetched(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      auto at = line.find("background fetch: ");
      if (at == std::string::npos) continue;
      auto path = line.substr(at + 18);
      out.push_back(stdfs::path(path.substr(0, path.find(" took "))).filename().string());
    }
    return out;
  }

  HermeticHome home;
  TempDir tmp;
  db::Database db;
  state::AppState app;
  std::shared_ptr<events::Receiver> rx;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ~TickTest() override { secrets::set_default_vault(nullptr); }
};

// ----- timing ----------------------------------------------------------------------------------------

TEST(TickLoopTest, FirstTickAfterTenSecondsAndALateTickIsFollowedAtOnce) {
  VirtualClock clock;
  std::vector<double> starts;
  clock.allow_sleeps(5);  // the first delay and four ticks
  run_tick_loop(clock, {}, 10s, 60s, [&] {
    starts.push_back(clock.seconds());
    if (starts.size() == 2) clock.advance(90s);  // the second tick's work outlasts the period
  });
  EXPECT_EQ(starts, (std::vector<double>{10, 70, 160, 220}));
}

TEST(TickLoopTest, AStoppedLoopEndsWithoutATick) {
  VirtualClock clock;
  std::stop_source stop;
  stop.request_stop();
  int ticks = 0;
  run_tick_loop(clock, stop.get_token(), 10s, 60s, [&] { ++ticks; });
  EXPECT_EQ(ticks, 0);
}

TEST(TickLoopTest, TheRuntimeStopsTheTickAtShutdown) {
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  state::AppState app;
  app.runtime = runtime;
  TickOptions options;
  options.probe = [] { return true; };
  ASSERT_TRUE(start_background_tick(app, options));
  const auto begin = std::chrono::steady_clock::now();
  runtime->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  state::AppState without;
  EXPECT_FALSE(start_background_tick(without));
}

TEST(TickLoopTest, TheProbeIsOfflineForAnAddressWithoutARoute) {
  EXPECT_FALSE(probe_network("not an address"));
  EXPECT_TRUE(probe_network("127.0.0.1"));
}

// ----- network flag ----------------------------------------------------------------------------------

TEST_F(TickTest, GoingOfflineEmitsOnceAndComingBackWorksInThatTick) {
  project("one");
  std::vector<bool> network{true, false, false, true};
  size_t probe = 0;
  BackgroundTick tick(app, options([&] { return network[probe++]; }));

  tick.run_tick();
  auto first = drain();
  EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](auto& e) { return e.first == "app:network_status"; }));

  tick.run_tick();
  EXPECT_EQ(drain(), (std::vector<std::pair<std::string, std::string>>{{"app:network_status", R"({"online":false})"}}));
  EXPECT_FALSE(app.online->load());
  tick.run_tick();
  EXPECT_TRUE(drain().empty());

  clock->advance(301s);
  LogCapture logs;
  tick.run_tick();
  auto back = drain();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.front(), (std::pair<std::string, std::string>{"app:network_status", R"({"online":true})"}));
  EXPECT_EQ(fetched(logs), std::vector<std::string>{"one"});
}

// ----- choice of repositories ------------------------------------------------------------------------

TEST_F(TickTest, FiveRepositoriesAreFetchedThreeThenTwoThenNoneUntilTheirTimeComes) {
  std::vector<std::string> ids;
  for (auto name : {"a", "b", "c", "d", "e"}) ids.push_back(project(name));
  // A second project on the same repository joins its group.
  ids.insert(ids.begin() + 1, project("a2", tmp / "a"));
  BackgroundTick tick(app, options());
  auto all_ids = [&] {
    std::vector<std::string> sorted;
    for (auto& p : db::list_projects(db)) sorted.push_back(p.id);
    codec::Json json;
    json["projectIds"] = sorted;
    return json.dump();
  };

  LogCapture logs;
  tick.run_tick();
  EXPECT_EQ(fetched(logs), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(payloads("git:fetch_complete"), std::vector<std::string>{all_ids()});

  clock->advance(60s);
  tick.run_tick();
  EXPECT_EQ(fetched(logs), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  clock->advance(60s);
  tick.run_tick();
  clock->advance(179s);  // 299 s after the first selection
  tick.run_tick();
  EXPECT_EQ(fetched(logs).size(), 5u);
  EXPECT_EQ(payloads("git:fetch_complete").size(), 3u);

  clock->advance(1s);  // 300 s: the first three are due again, before the other two
  tick.run_tick();
  EXPECT_EQ(fetched(logs), (std::vector<std::string>{"a", "b", "c", "d", "e", "a", "b", "c"}));
}

TEST_F(TickTest, ARepositoryThatCannotBeOpenedCountsAsSelected) {
  db::create_project(db, {.name = "gone", .path = (tmp / "missing").string()});
  BackgroundTick tick(app, options());
  LogCapture logs;
  std::vector<RepositoryGroup> groups{{(tmp / "missing").string(), {"x"}}};
  EXPECT_EQ(tick.select_repositories(groups).size(), 1u);
  clock->advance(60s);
  EXPECT_TRUE(tick.select_repositories(groups).empty());
  tick.run_tick();
  EXPECT_TRUE(fetched(logs).empty());
  // Without a session manager the tick ends before its closing line.
  EXPECT_FALSE(logs.contains("background fetch tick: finished"));
}

// ----- fetch status ----------------------------------------------------------------------------------

// The repository step records the store synchronisation's outcome for every project of the
// repository: a failure once, recovery with a null error, a first success silently.
TEST_F(TickTest, TheRepositoryStepRecordsTheStoreOutcome) {
  remote_and_clone(tmp / "origin.git", tmp / "shared");
  const std::string url = "https://example.invalid/owner/proj.git";
  auto p1 = db::create_project(db, {.name = "a", .path = (tmp / "shared").string(), .clone_url = url}).id;
  auto p2 = db::create_project(db, {.name = "b", .path = (tmp / "shared").string(), .clone_url = url}).id;
  const RepositoryGroup group{(tmp / "shared").string(), {p1, p2}};
  // The project's store, fetched from a local remote of its own.
  const stdfs::path bare = tmp / "store" / "repos" / "owner" / "proj";
  stdfs::create_directories(tmp / "store-origin.git");
  git(tmp / "store-origin.git", {"init", "-q", "--bare"});
  stdfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  git(bare, {"remote", "add", "origin", (tmp / "store-origin.git").string()});
  auto o = options();
  o.fetch.store_home = tmp / "store";
  BackgroundTick tick(app, o);
  auto statuses = [&] {
    std::shared_lock lock(app.project_fetch_status->mutex);
    return app.project_fetch_status->statuses;
  };

  tick.run_repository_step(group);
  EXPECT_TRUE(payloads("ruzorivuv:project_fetch_status").empty());
  EXPECT_EQ(statuses(), (std::map<std::string, std::optional<std::string>>{{p1, std::nullopt}, {p2, std::nullopt}}));

  git(bare, {"remote", "set-url", "origin", (tmp / "no-such-remote.git").string()});
  tick.run_repository_step(group);
  tick.run_repository_step(group);
  auto failed = payloads("ruzorivuv:project_fetch_status");
  ASSERT_EQ(failed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto json = codec::Json::parse(failed[i]);
    EXPECT_EQ(json["projectId"], i == 0 ? p1 : p2);
    EXPECT_TRUE(json["error"].is_string());
  }
  ASSERT_TRUE(statuses().at(p2));

  git(bare, {"remote", "set-url", "origin", (tmp / "store-origin.git").string()});
  tick.run_repository_step(group);
  EXPECT_EQ(payloads("ruzorivuv:project_fetch_status"),
            (std::vector<std::string>{R"({"projectId":")" + p1 + R"(","error":null})",
                                      R"({"projectId":")" + p2 + R"(","error":null})"}));
  EXPECT_EQ(statuses().at(p1), std::nullopt);
}

// ----- credentials -----------------------------------------------------------------------------------

TEST_F(TickTest, AnAccountIsUsedOnlyForItsOwnHost) {
  auto id = project("creds");
  db::create_forge_token(db, {"gh", "GitHub.com", "github", "tok-gh", {}, {}, {}, {}});
  db::create_forge_token(db, {"other", "git.example.com", "github", "tok-o", {}, {}, {}, {}});
  RepositoryGroup group{(tmp / "creds").string(), {id}};

  // Bound to an account of another host: that token stays home, the remote's host account is used.
  db::update_project_forge_token(db, id, "other");
  auto access = resolve_repository_access(*app.database_slot, group, "https://github.com/o/r.git");
  ASSERT_TRUE(access.credentials);
  EXPECT_EQ(access.credentials->token, "tok-gh");
  ASSERT_TRUE(access.forge);
  EXPECT_EQ(access.forge->owner, "o");

  // A host with no account of its own: no token at all.
  access = resolve_repository_access(*app.database_slot, group, "git@gitlab.com:o/r.git");
  EXPECT_FALSE(access.credentials);
  // A local remote has no host.
  access = resolve_repository_access(*app.database_slot, group, "/srv/git/r.git");
  EXPECT_FALSE(access.credentials);
  EXPECT_FALSE(access.forge);

  // A deleted bound account: the host's account, without rebinding the project.
  db::update_project_forge_token(db, id, "deleted");
  access = resolve_repository_access(*app.database_slot, group, "https://github.com/o/r.git");
  ASSERT_TRUE(access.credentials);
  EXPECT_EQ(access.credentials->host, "GitHub.com");
  EXPECT_EQ(db::get_project(db, id).forge_token_id, "deleted");
}

// Hosts and ports compared as the fetch's token rule compares them: an account without a port
// serves https on 443, one with a port that port alone; an ssh remote's port is its daemon's.
TEST_F(TickTest, AnAccountServesTheRemotesHostAndPortAlone) {
  struct Case {
    std::string account_host;
    std::string origin;
    bool served;
  };
  const std::vector<Case> cases = {
      {"git.example.com:8443", "https://git.example.com:8443/o/r.git", true},
      {"git.example.com:8443", "https://user@GIT.example.com:8443/o/r.git", true},
      {"git.example.com:8443", "https://git.example.com/o/r.git", false},
      {"git.example.com:8443", "https://git.example.com:9443/o/r.git", false},
      {"git.example.com", "https://git.example.com/o/r.git", true},
      {"git.example.com", "https://git.example.com:443/o/r.git", true},
      {"git.example.com:443", "https://git.example.com/o/r.git", true},
      {"git.example.com", "https://git.example.com:8443/o/r.git", false},
      {"git.example.com", "https://other.example.com/o/r.git", false},
      {"git.example.com", "ssh://git@git.example.com:2222/o/r.git", true},
      {"git.example.com", "git@git.example.com:o/r.git", true},
      {"[::1]:8443", "https://[::1]:8443/o/r.git", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool bound : {false, true}) {
      SCOPED_TRACE(c.account_host + " " + c.origin + (bound ? " bound" : ""));
      db::delete_forge_token(db, "acct");
      db::create_forge_token(db, {"acct", c.account_host, "gitlab", "tok", {}, {}, {}, {}});
      const std::string name = "ports-" + std::to_string(n++);
      const std::string id = db::create_project(db, {.name = name, .path = (tmp / name).string()}).id;
      if (bound) db::update_project_forge_token(db, id, "acct");
      RepositoryGroup group{(tmp / name).string(), {id}};
      const auto access = resolve_repository_access(*app.database_slot, group, c.origin);
      ASSERT_EQ(access.credentials.has_value(), c.served);
      if (!c.served) continue;
      EXPECT_EQ(access.credentials->token, "tok");
      // What was chosen for the remote is what the fetch then hands the token to.
      if (c.origin.starts_with("https://")) EXPECT_TRUE(environment::token_applies_to(c.origin, *access.credentials));
    }
  }
}

// ----- base divergence -------------------------------------------------------------------------------

class DivergenceTest : public TickTest {
 protected:
  DivergenceTest() {
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    remote_and_clone(tmp / "remote.git", tmp / "repo");
    project_id = project("repo");
  }
  void session(const std::string& id, const std::string& status, std::optional<std::string> base, bool worktree) {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, base_branch, created_at, "
        "updated_at) VALUES (?1, ?2, 'a1', 'claude-code', ?3, ?4, ?1, 't0')",
        id, project_id, status, base);
    if (!worktree) return;
    auto path = *app.data_dir / "worktrees" / project_id / id;
    stdfs::create_directories(path.parent_path());
    git(tmp.path(), {"clone", "-q", (tmp / "remote.git").string(), path.string()});
  }
  std::string project_id;
};

TEST_F(DivergenceTest, ReadySessionsWithAWorktreeAreMeasured) {
  // Two commits on the remote after the worktrees were made.
  session("hidden", "ready", "main", true);
  session("tracking", "ready", "main", true);
  session("devbranch", "ready", std::nullopt, true);
  session("missing", "ready", "main", false);
  session("pending", "pending", "main", true);
  session("updating", "ready", "main", true);
  commit(tmp / "repo", "a", "1");
  commit(tmp / "repo", "b", "2");
  git(tmp / "repo", {"push", "-q", "origin", "main"});
  auto hidden = *app.data_dir / "worktrees" / project_id / "hidden";
  git(hidden, {"fetch", "-q", "origin"});
  // The hidden base ref wins over origin/main: it is one commit ahead of HEAD's base.
  git(hidden, {"update-ref", "refs/vornelith/base/main", "origin/main~1"});
  git(*app.data_dir / "worktrees" / project_id / "tracking", {"fetch", "-q", "origin"});
  // A run under way for "updating"; "finished" had one that completed.
  session("finished", "ready", "main", true);
  using Kind = workspace::base_update::BaseUpdatePhase::Kind;
  auto run_of = [&](const std::string& id) {
    return workspace::base_update::get_or_create_run(app, workspace::base_update::registry_key(id), tmp / "repo",
                                                     *app.data_dir / "worktrees" / project_id / id);
  };
  auto updating = run_of("updating");
  updating->run.phase.kind = Kind::Running;
  run_of("finished")->run.phase.kind = Kind::Completed;
  start_session_manager(app, *app.data_dir);
  drain();

  emit_base_divergence(app, {(tmp / "repo").string(), {project_id}});
  std::map<std::string, std::string> seen;
  for (auto& p : payloads("session:behind_base")) {
    auto json = codec::Json::parse(p);
    seen[json["sessionId"]] = json.dump();
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"devbranch", R"({"sessionId":"devbranch","behindBase":0})"},
                      {"finished", R"({"sessionId":"finished","behindBase":0})"},
                      {"hidden", R"({"sessionId":"hidden","behindBase":1})"},
                      {"tracking", R"({"sessionId":"tracking","behindBase":2})"}}));

  // Once the base update ends, the session is measured again.
  updating->run.phase.kind = Kind::Blocked;
  emit_base_divergence(app, {(tmp / "repo").string(), {project_id}});
  EXPECT_EQ(payloads("session:behind_base").size(), 4u);
  updating->run.phase.kind = Kind::Completed;
  emit_base_divergence(app, {(tmp / "repo").string(), {project_id}});
  EXPECT_EQ(payloads("session:behind_base").size(), 5u);
}

}  // namespace
}  // namespace vornelith::app

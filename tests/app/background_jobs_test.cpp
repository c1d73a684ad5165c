// The jobs of a repository step: deletion aggregation over a real session store, the pull-request
// refresh and backfill against a loopback fake forge, and the project configuration sync.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/config_sync.hpp"
#include "app/deletion_aggregation.hpp"
#include "app/init.hpp"
#include "app/pull_request_refresh.hpp"
#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "common/session_ids.hpp"
#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "accounts/forge_accounts.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "common/time.hpp"
#include "ruzorivuv/record_time.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "session/session_manager.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tick_fixture.hpp"

namespace vornelith::app {
namespace {

using namespace tick_testing;
using testing::HermeticHome;
using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;
using testing::TempDir;

class JobsTest : public ::testing::Test {
 protected:
  JobsTest() : db(db::Database::open(tmp / "vornelith.db")) {
    environment::git2_init();
    secrets::set_default_vault(std::make_shared<secrets::Vault>(tmp / "vault.key"));
    db.migrate();
    app.set_database(db);
    app.data_dir = tmp / "data";
    rx = app.events->channel().subscribe();
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    stdfs::create_directories(tmp / "repo");
    git(tmp / "repo", {"init", "-q"});
    commit(tmp / "repo", "README", "x");
    git(tmp / "repo", {"remote", "add", "origin", "https://github.com/owner/proj.git"});
    project_id = db::create_project(db, {.name = "proj", .path = (tmp / "repo").string()}).id;
  }
  ~JobsTest() override { secrets::set_default_vault(nullptr); }

  void session(const std::string& id, std::optional<int64_t> pr_number = std::nullopt,
               std::optional<std::string> pr_state = std::nullopt, std::optional<std::string> branch = std::nullopt) {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, branch_name, pr_number, "
        "pr_state, created_at, updated_at) VALUES (?1, ?2, 'a1', 'claude-code', 'ready', ?3, ?4, ?5, ?1, 't0')",
        id, project_id, branch, pr_number, pr_state);
  }
  std::shared_ptr<session::SessionManager> manager() {
    if (!app.session_service_slot->manager) start_session_manager(app, *app.data_dir);
    return app.session_service();
  }
  std::vector<std::pair<std::string, std::string>> drain() { return drain_events(*rx); }
  std::vector<std::pair<std::string, std::string>> events_named(std::initializer_list<std::string> names) {
    auto all = drain();
    std::erase_if(all, [&](auto& e) { return std::find(names.begin(), names.end(), e.first) == names.end(); });
    return all;
  }

  HermeticHome home;
  TempDir tmp;
  db::Database db;
  state::AppState app;
  std::shared_ptr<events::Receiver> rx;
  std::string project_id;
};

// ----- deletion aggregation --------------------------------------------------------------------------

class AggregationTest : public JobsTest {
 protected:
  AggregationTest() {
    stdfs::create_directories(bare);
    git(bare, {"init", "-q", "--bare"});
    device = db::get_or_create_device_id(db);
  }
  void record(const std::string& sid, const std::string& session_id) {
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, bare.c_str()), 0);
    environment::RepoPtr repo(raw);
    ruzorivuv::SessionMeta meta;
    meta.session_id = session_id;
    meta.short_sid = sid;
    ruzorivuv::session_meta::write_to_repo(repo.get(), sid, meta, "record");
  }
  void run() { run_ruzorivuv_deletion_aggregation(app, {(tmp / "repo").string(), {project_id}}, url, std::nullopt,
                                                  tmp / "store"); }
  std::string tombstone_tip(const std::string& sid) {
    return git(bare, {"for-each-ref", "--format=%(objectname)", "refs/vornelith/deleted/" + sid});
  }

  const std::string url = "https://github.com/owner/proj.git";
  const stdfs::path bare = tmp / "store" / "repos" / "owner" / "proj";
  std::string device;
};

TEST_F(AggregationTest, ASessionEveryDeviceDeletedGetsOneSoftTombstone) {
  const std::string both = short_sid_from_uuid("1aaaaaaa-0000-4000-8000-000000000001");
  const std::string one = short_sid_from_uuid("2aaaaaaa-0000-4000-8000-000000000002");
  for (const auto& sid : {both, one}) {
    record(sid, sid);
    ruzorivuv::tombstone::write_device_known(bare, sid, "device-a");
    ruzorivuv::tombstone::write_device_known(bare, sid, "device-b");
    ruzorivuv::tombstone::write_device_deleted(bare, sid, "device-a");
  }
  ruzorivuv::tombstone::write_device_deleted(bare, both, "device-b");
  manager();

  run();
  auto tombstone = ruzorivuv::tombstone::read_tombstone_payload(bare, both);
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(tombstone->reason, "aggregation: all devices deleted");
  EXPECT_FALSE(tombstone->permanent);
  EXPECT_FALSE(tombstone->device_id);
  EXPECT_FALSE(ruzorivuv::tombstone::is_session_tombstoned(bare, one));

  const std::string tip = tombstone_tip(both);
  run();
  EXPECT_EQ(tombstone_tip(both), tip);
  EXPECT_TRUE(events_named({"sessions:deleted"}).empty());
}

TEST_F(AggregationTest, APermanentTombstoneRemovesTheSessionHereOnce) {
  const std::string uuid = "bbbbbbbb-0000-4000-8000-000000000003";
  const std::string sid = short_sid_from_uuid(uuid);
  const std::string live = "cccccccc-0000-4000-8000-000000000004";
  session(uuid);
  session(live);
  record(sid, uuid);
  ruzorivuv::tombstone::write_session_tombstone(bare, sid, std::string("device-a"), "deleted", true);
  auto m = manager();
  drain();

  run();
  EXPECT_FALSE(m->get_session(uuid));
  EXPECT_TRUE(db.query_value<std::string>("SELECT deleted_at FROM sessions_v2 WHERE id = ?1", uuid));
  EXPECT_EQ(git(bare, {"for-each-ref", "refs/vornelith/sessions/" + sid + "/"}), "");
  EXPECT_EQ(events_named({"sessions:deleted"}),
            (std::vector<std::pair<std::string, std::string>>{
                {"sessions:deleted", R"({"session_id":")" + uuid + R"(","reason":"permanent_remote"})"}}));
  // This device's known marker of the live session was written.
  EXPECT_NE(git(bare, {"for-each-ref", "refs/vornelith/users/" + device + "/known/" + short_sid_from_uuid(live)}), "");

  run();
  EXPECT_TRUE(events_named({"sessions:deleted"}).empty());
  EXPECT_TRUE(m->get_session(live));
}

// A permanent tombstone that work made here after it outlives (a checkpoint of before this device
// learnt of the delete) leaves the session here, for the next fetch to bring back everywhere; the
// record of a session deleted for good that no session here holds goes with its refs.
TEST_F(AggregationTest, APermanentTombstoneKeepsASessionWithNewerWorkAndTakesRecordsNoSessionHolds) {
  const std::string kept = "dddddddd-0000-4000-8000-000000000005";
  const std::string kept_sid = short_sid_from_uuid(kept);
  const std::string held_by_none = short_sid_from_uuid("eeeeeeee-0000-4000-8000-000000000006");
  session(kept);
  record(kept_sid, kept);
  record(held_by_none, held_by_none);
  for (const auto& sid : {kept_sid, held_by_none}) {
    ruzorivuv::record_time::ScopedClock clock([] { return *parse_rfc3339("2024-05-01T10:00:00+00:00"); });
    ruzorivuv::tombstone::write_session_tombstone(bare, sid, std::string("device-a"), "user: permanent", true);
  }
  // A checkpoint of now on the kept session's line.
  const std::string tree = git(bare, {"hash-object", "-t", "tree", "-w", "--stdin"});
  const std::string work = git(bare, {"commit-tree", tree, "-m", "after the delete"});
  git(bare, {"update-ref", "refs/vornelith/sessions/" + kept_sid + "/lines/" + kept_sid, work});
  auto m = manager();
  drain();

  run();
  EXPECT_TRUE(m->get_session(kept));
  EXPECT_NE(git(bare, {"for-each-ref", "refs/vornelith/sessions/" + kept_sid + "/"}), "");
  EXPECT_TRUE(events_named({"sessions:deleted"}).empty());
  EXPECT_EQ(git(bare, {"for-each-ref", "refs/vornelith/sessions/" + held_by_none + "/"}), "");
}

// ----- pull requests ---------------------------------------------------------------------------------

class PullRequestTest : public JobsTest {
 protected:
  PullRequestTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    account("gh", "github.com", "tok-gh");
    // The public GitHub API and Bitbucket's are the fake.
    issues::TrackerEndpoints endpoints;
    endpoints.github_api = forge_server.url();
    endpoints.bitbucket_api = forge_server.url();
    endpoints_.emplace(endpoints);
  }
  ~PullRequestTest() override { http::set_api_client(nullptr); }

  void account(const std::string& id, const std::string& host, const std::string& token,
               const std::string& forge_type = "github", std::optional<std::string> username = std::nullopt) {
    db::create_forge_token(db, {id, host, forge_type, token, {}, username, {}, {}});
  }
  // The program's clients, a GitLab host aimed at the fake.
  git_provider::ForgeClientFactory factory() {
    return [this](const forge::ForgeInfo& info, const std::string& token, const std::optional<std::string>& username,
                  bool is_oauth) {
      forge::ForgeInfo aimed = info;
      if (info.forge_type == forge::ForgeType::GitLab) aimed.hostname = "127.0.0.1:" + std::to_string(forge_server.port());
      return forge::ForgeClient::make(aimed, token, username, is_oauth);
    };
  }
  // A project of its own whose origin is `remote`.
  std::string project_on(const std::string& name, const std::string& remote) {
    stdfs::create_directories(tmp / name);
    git(tmp / name, {"init", "-q"});
    commit(tmp / name, "README", "x");
    git(tmp / name, {"remote", "add", "origin", remote});
    return db::create_project(db, {.name = name, .path = (tmp / name).string()}).id;
  }
  void session_of(const std::string& project, const std::string& id, std::optional<int64_t> pr_number,
                  std::optional<std::string> pr_state, std::optional<std::string> branch = std::nullopt) {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, branch_name, pr_number, "
        "pr_state, created_at, updated_at) VALUES (?1, ?2, 'a1', 'claude-code', 'ready', ?3, ?4, ?5, ?1, 't0')",
        id, project, branch, pr_number, pr_state);
  }
  static std::string pull(int64_t number, const std::string& state, const std::string& head = "feature",
                          bool merged = false) {
    return R"({"number":)" + std::to_string(number) + R"(,"html_url":"https://github.com/owner/proj/pull/)" +
           std::to_string(number) + R"(","title":"t","state":")" + state + R"(","draft":false,"merged_at":)" +
           (merged ? R"("2026-12-01T00:00:00Z")" : "null") + R"(,"head":{"ref":")" + head +
           R"("},"base":{"ref":"main"}})";
  }
  void answer_on(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    routes[path] = std::move(body);
  }

  std::mutex mutex;
  std::string answer = pull(7, "open");
  std::map<std::string, std::string> routes;  // by path, before `answer`
  int status = 200;
  LoopbackHttpServer forge_server{[this](const HttpExchange& ex) {
    std::lock_guard lock(mutex);
    auto it = routes.find(ex.target.substr(0, ex.target.find('?')));
    return HttpReply{status, {{"Content-Type", "application/json"}}, it != routes.end() ? it->second : answer};
  }};
  std::optional<issues::ScopedTrackerEndpoints> endpoints_;
};

TEST_F(PullRequestTest, AMergedPullRequestIsAnnouncedOnceAfterItWasRecorded) {
  session("s1", 7, "open");
  auto m = manager();
  drain();

  pull_requests::refresh_open_pull_requests(app, *m, factory());  // still open: nothing to tell
  EXPECT_TRUE(events_named({"sessions:updated", "session:pr_updated"}).empty());
  ASSERT_EQ(forge_server.exchanges().size(), 1u);
  EXPECT_EQ(forge_server.exchanges()[0].target, "/repos/owner/proj/pulls/7");
  EXPECT_EQ(forge_server.exchanges()[0].header("Authorization"), "Bearer tok-gh");

  // The record cannot be written: the state stays, and nothing is announced.
  answer = pull(7, "closed", "feature", true);
  db.execute(
      "CREATE TRIGGER refuse BEFORE UPDATE OF pr_state ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  EXPECT_TRUE(events_named({"sessions:updated", "session:pr_updated"}).empty());
  EXPECT_EQ(m->get_session("s1")->pr_state, "open");

  db.execute("DROP TRIGGER refuse");
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  const std::string url = "https://github.com/owner/proj/pull/7";
  EXPECT_EQ(events_named({"sessions:updated", "session:pr_updated"}),
            (std::vector<std::pair<std::string, std::string>>{
                {"sessions:updated", R"({"session_id":"s1","pr_url":")" + url + R"(","pr_number":7,"pr_state":"closed"})"},
                {"session:pr_updated", R"({"session_id":"s1","project_id":")" + project_id + R"(","pr_url":")" + url +
                                           R"(","pr_number":7,"pr_state":"closed"})"}}));
  // GitHub's own word: a merged pull request is "closed".
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 's1'"), "closed");

  const size_t asked = forge_server.exchanges().size();
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  EXPECT_EQ(forge_server.exchanges().size(), asked);  // closed: no longer refreshed
}

TEST_F(PullRequestTest, GitLabAndBitbucketPullRequestsAreRefreshedInTheirOwnWords) {
  const auto gl = project_on("gl", "git@gitlab.com:group/sub/proj.git");
  const auto bb = project_on("bb", "https://bitbucket.org/team/proj.git");
  account("gl", "gitlab.com", "tok-gl", "gitlab");
  account("bb", "bitbucket.org", "tok-bb", "bitbucket", "ana");
  session_of(gl, "g1", 5, std::nullopt);
  session_of(bb, "b1", 6, std::nullopt);
  const std::string mr = "/api/v4/projects/group%2Fsub%2Fproj/merge_requests/5";
  const std::string bpr = "/2.0/repositories/team/proj/pullrequests/6";
  auto gitlab_mr = [](const char* state) {
    return std::string(R"({"iid":5,"web_url":"https://gitlab.com/mr/5","title":"t","state":")") + state +
           R"(","source_branch":"feature","target_branch":"main"})";
  };
  auto bitbucket_pr = [](const char* state) {
    return std::string(R"({"id":6,"title":"t","state":")") + state +
           R"(","source":{"branch":{"name":"feature"}},"destination":{"branch":{"name":"main"}},)"
           R"("links":{"html":{"href":"https://bitbucket.org/pr/6"}}})";
  };
  answer_on(mr, gitlab_mr("opened"));
  answer_on(bpr, bitbucket_pr("OPEN"));
  auto m = manager();
  drain();
  auto refresh = [&] { pull_requests::refresh_open_pull_requests(app, *m, factory()); };
  auto asked = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& ex : forge_server.exchanges()) n += ex.target == path;
    return n;
  };

  refresh();
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 'g1'"), "opened");
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 'b1'"), "open");
  EXPECT_EQ(events_named({"session:pr_updated"}).size(), 2u);
  for (const auto& ex : forge_server.exchanges()) {
    if (ex.target == mr) {
      EXPECT_EQ(ex.header("PRIVATE-TOKEN"), "tok-gl");
    }
    if (ex.target == bpr) {
      EXPECT_EQ(ex.header("Authorization"), "Basic " + base64_encode("ana:tok-bb"));
    }
  }

  // Still open in either word: asked again, nothing to tell.
  refresh();
  EXPECT_EQ(asked(mr), 2u);
  EXPECT_EQ(asked(bpr), 2u);
  EXPECT_TRUE(events_named({"session:pr_updated"}).empty());

  answer_on(mr, gitlab_mr("merged"));
  answer_on(bpr, bitbucket_pr("DECLINED"));
  refresh();
  auto events = events_named({"session:pr_updated"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 'g1'"), "merged");
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 'b1'"), "closed");
  refresh();
  EXPECT_EQ(asked(mr), 3u);
  EXPECT_EQ(asked(bpr), 3u);
}

TEST_F(PullRequestTest, TheBackfillListsBitbucketPullRequestsOfEveryState) {
  const auto bb = project_on("bb", "git@bitbucket.org:team/proj.git");
  account("bb", "bitbucket.org", "tok-bb", "bitbucket");
  session_of(bb, "b1", std::nullopt, std::nullopt, "feature");
  manager();
  answer_on("/2.0/repositories/team/proj/pullrequests",
            R"({"values":[{"id":4,"title":"t","state":"MERGED","source":{"branch":{"name":"feature"}},)"
            R"("destination":{"branch":{"name":"main"}},"links":{"html":{"href":"https://bitbucket.org/pr/4"}}}]})");
  pull_requests::backfill_closed_prs_for_project(app, bb, factory());
  ASSERT_EQ(forge_server.exchanges().size(), 1u);
  EXPECT_EQ(forge_server.exchanges()[0].target,
            "/2.0/repositories/team/proj/pullrequests?state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED"
            "&pagelen=50&sort=-updated_on");
  EXPECT_EQ(db.query_value<int64_t>("SELECT pr_number FROM sessions_v2 WHERE id = 'b1'"), 4);
  EXPECT_EQ(db.query_value<std::string>("SELECT pr_state FROM sessions_v2 WHERE id = 'b1'"), "merged");
}

TEST_F(PullRequestTest, ARejectedTokenStartsTheAccountsCooldown) {
  account_health::clear_all_auth_cooldowns();
  session("s1", 7, std::nullopt);
  auto m = manager();
  drain();
  status = 401;
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  auto events = events_named({"forge:reconnect_needed", "sessions:updated"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "forge:reconnect_needed");
  EXPECT_NE(events[0].second.find(R"("token_id":"gh")"), std::string::npos);
  EXPECT_TRUE(account_health::auth_cooldown_active("gh"));

  const size_t asked = forge_server.exchanges().size();
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  EXPECT_EQ(forge_server.exchanges().size(), asked);
  account_health::clear_all_auth_cooldowns();
}

TEST_F(PullRequestTest, ARemoteOnAnotherHostNeverSeesTheToken) {
  // The project is bound to an account of another host, and github.com has none.
  db.execute("DELETE FROM forge_tokens");
  account("elsewhere", "git.example.com", "tok-elsewhere");
  db::update_project_forge_token(db, project_id, "elsewhere");
  session("s1", 7, "open");
  session("s2", std::nullopt, std::nullopt, "feature");
  auto m = manager();
  pull_requests::refresh_open_pull_requests(app, *m, factory());
  pull_requests::backfill_closed_prs_for_project(app, project_id, factory());
  for (const auto& exchange : forge_server.exchanges())
    EXPECT_NE(exchange.header("Authorization"), "Bearer tok-elsewhere");
  EXPECT_TRUE(forge_server.exchanges().empty());
}

TEST_F(PullRequestTest, TheBackfillLinksByBranchAndStampsTheLookedUpSessions) {
  session("linked", std::nullopt, std::nullopt, "feature");
  session("unmatched", std::nullopt, std::nullopt, "other");
  manager();
  answer = "[" + pull(9, "closed", "feature", true) + "," + pull(8, "open", "elsewhere") + "]";
  pull_requests::backfill_closed_prs_for_project(app, project_id, factory());
  ASSERT_EQ(forge_server.exchanges().size(), 1u);
  EXPECT_EQ(forge_server.exchanges()[0].target.rfind("/repos/owner/proj/pulls?state=all", 0), 0u);
  EXPECT_EQ(db.query_value<int64_t>("SELECT pr_number FROM sessions_v2 WHERE id = 'linked'"), 9);
  EXPECT_TRUE(db.query_value<std::string>("SELECT pr_lookup_checked_at FROM sessions_v2 WHERE id = 'unmatched'"));
  // Looked up within the week: not again.
  pull_requests::backfill_closed_prs_for_project(app, project_id, factory());
  EXPECT_EQ(forge_server.exchanges().size(), 1u);
}

TEST_F(JobsTest, StampsGoOutInStatementsOfAtMostFiveHundred) {
  std::vector<std::string> ids;
  db.transaction([&](db::Connection& c) {
    for (int i = 0; i < 1201; ++i) {
      ids.push_back("s" + std::to_string(i));
      c.execute(
          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
          "VALUES (?1, ?2, 'a1', 'claude-code', 't0', 't0')",
          ids.back(), project_id);
    }
  });
  EXPECT_EQ(pull_requests::stamp_pr_lookup_checked_at(db, "2026-12-18T00:00:00+00:00", ids),
            (std::vector<size_t>{500, 500, 201}));
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE pr_lookup_checked_at IS NOT NULL"), 1201);
}

// ----- configuration sync ----------------------------------------------------------------------------

TEST_F(JobsTest, ARemoteProjectFileFlipsWebAppForEveryProjectOfTheRepository) {
  auto second = db::create_project(db, {.name = "proj2", .path = (tmp / "repo").string()}).id;
  auto config_commit = [&](const std::string& text) {
    git(tmp / "repo", {"checkout", "-q", "-B", "vornelith/config"});
    commit(tmp / "repo", ".vorn/project.yaml", text);
    return git(tmp / "repo", {"rev-parse", "HEAD"});
  };
  const std::string local = config_commit("web_app: false\n");
  const std::string remote = config_commit("web_app: true\n");
  const std::string same_flag = config_commit("web_app: true\nversion: 1\n");
  const std::string broken = config_commit("web_app: [\n");
  git(tmp / "repo", {"checkout", "-q", "main"});
  auto set = [&](const std::string& local_tip, const std::string& remote_tip) {
    git(tmp / "repo", {"update-ref", "refs/heads/vornelith/config", local_tip});
    git(tmp / "repo", {"update-ref", "refs/remotes/origin/vornelith/config", remote_tip});
  };
  RepositoryGroup group{(tmp / "repo").string(), {project_id, second}};

  set(local, local);
  sync_project_config(app, group, std::nullopt);
  EXPECT_TRUE(drain().empty());

  set(local, remote);
  sync_project_config(app, group, std::nullopt);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto json = codec::Json::parse(events[i].second);
    EXPECT_EQ(events[i].first, "project:config_updated");
    EXPECT_EQ(json["project_id"], group.project_ids[i]);
    EXPECT_EQ(json["project"]["web_app"], true);
  }
  EXPECT_TRUE(db::get_project(db, second).web_app);

  set(remote, same_flag);  // changed file, same flag: announced, nothing to update
  const auto updated = db::get_project(db, project_id).updated_at;
  sync_project_config(app, group, std::nullopt);
  EXPECT_EQ(drain().size(), 2u);
  EXPECT_EQ(db::get_project(db, project_id).updated_at, updated);

  set(local, broken);
  sync_project_config(app, group, std::nullopt);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(db::get_project(db, project_id).web_app);
}

TEST_F(JobsTest, AWikiThatWasNeverOpenedIsNotFetched) {
  forge::ForgeInfo info{forge::ForgeType::GitHub, "github.com", "owner", "proj"};
  EXPECT_EQ(git_wiki::cache_dir(info), home.home() / ".cache" / "vornelith" / "wikis" / "github.com" / "owner" / "proj.git");
  git_wiki::background_fetch(info, std::nullopt);
  EXPECT_FALSE(stdfs::exists(git_wiki::cache_dir(info)));
  // A clone that exists is fetched from its origin.
  remote_and_clone(tmp / "wiki-origin.git", tmp / "wiki-work");
  git(tmp.path(), {"clone", "-q", "--bare", (tmp / "wiki-origin.git").string(), git_wiki::cache_dir(info).string()});
  commit(tmp / "wiki-work", "Page.md", "new");
  git(tmp / "wiki-work", {"push", "-q", "origin", "main"});
  git_wiki::background_fetch(info, std::nullopt);
  // The clone is bare: the remote's branches land on the local branches of the same names.
  EXPECT_EQ(git(git_wiki::cache_dir(info), {"rev-parse", "refs/heads/main"}),
            git(tmp / "wiki-work", {"rev-parse", "HEAD"}));
}

TEST(RemoteHostTest, CredentialsFollowTheHostWithoutUserOrPort) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  for (const auto& c : std::vector<Case>{{"https://user:pw@GitHub.com/o/r.git", "GitHub.com"},
                                         {"git@gitlab.com:group/sub/r.git", "gitlab.com"},
                                         {"ssh://git@bitbucket.org:22/o/r", "bitbucket.org"},
                                         {"https://git.example.com/o/r.git", "git.example.com"},
                                         {"/srv/git/r.git", std::nullopt}}) {
    EXPECT_EQ(accounts::forge_accounts::remote_host(c.url), c.host) << c.url;
  }
}

}  // namespace
}  // namespace vornelith::app

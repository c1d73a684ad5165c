// A legacy session left in the program database by an older version is converted when the
// interface runs the start-up migration: the started program runs the bundled migration tool with
// --push, which writes the session's refs into the project's store and to origin and moves the
// legacy row into the version-2 tables.

#include <gtest/gtest.h>

#include "../environment/git_http_server.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(LegacyMigrationRoad, TheStartUpMigrationConvertsALegacySessionIntoStoreAndOrigin) {
  TempDir dir;
  Origin seeded = make_origin(dir.path());
  // Origin over smart HTTP on 127.0.0.1, so the tool finds the provider account by its host.
  const std::filesystem::path served = dir / "srv";
  std::filesystem::create_directories(served / "team");
  Device device(dir / "device");
  device.git_ok({"clone", "-q", "--bare", seeded.bare.string(), (served / "team" / "app.git").string()}, dir.path());
  const std::filesystem::path origin = served / "team" / "app.git";
  device.git_ok({"config", "http.receivepack", "true"}, origin);
  device.git_ok({"branch", "feat", "main"}, origin);
  environment::testing::GitHttpServer server(served);
  const std::string url = server.url("team/app.git");
  device.start();
  auto& remote = device.remote();
  Json created = remote.call("clone_repository",
                             {{"clone_url", url}, {"owner", "team"}, {"repo_name", "app"}, {"token_id", Json()}});
  const std::string project_id = created.value("id", "");
  ASSERT_FALSE(project_id.empty()) << created.dump();
  Json config = remote.call("create_agent_config", {{"config", {{"name", "Script agent"},
                                                              {"agent_type", "script-agent"},
                                                              {"executable_path", write_agent_script(dir.path()).string()},
                                                              {"args", Json::array()}}}});
  Json env = remote.call("create_environment", {{"environment", {{"project_id", project_id}, {"name", "main"}}}});
  std::string host = url.substr(std::string("http://").size());
  host = host.substr(0, host.find('/'));

  const std::string id = "5e55e55e-0000-4000-8000-00000000e2e0";
  {
    db::Database db = db::Database::open(device.data_dir() / db::kDatabaseFileName);
    db.execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
               "VALUES ('legacy-token', ?1, 'github', 'tok', 't', 't')",
               host);
    db.execute("INSERT INTO sessions (id, project_id, agent_config_id, environment_id, agent_type, title, branch_name, "
               "pr_number, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'claude-code', 'Legacy work', 'feat', 12, "
               "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
               id, project_id, config.value("id", ""), env.value("id", ""));
  }

  EXPECT_EQ(remote.failure("run_startup_migration"), "")
      << remote.call("list_startup_migration_failures").dump() << "\n" << device.log();

  const std::string sid = short_sid_from_uuid(id);
  const std::string meta = "refs/vornelith/sessions/" + sid + "/meta";
  const std::string on_origin = device.git_ok({"for-each-ref", "--format=%(refname)", "refs/vornelith/"}, origin);
  EXPECT_NE(on_origin.find(meta + "\n"), std::string::npos) << on_origin;
  EXPECT_NE(on_origin.find("refs/vornelith/sessions/" + sid + "/published\n"), std::string::npos) << on_origin;
  const std::string feat = device.git_ok({"rev-parse", "feat"}, origin);
  EXPECT_EQ(device.git_ok({"rev-parse", "refs/vornelith/sessions/" + sid + "/published"}, origin), feat);

  db::Database db = db::Database::open(device.data_dir() / db::kDatabaseFileName);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions WHERE id = ?1", id), 0);
  EXPECT_EQ(db.query_value<std::string>("SELECT title FROM sessions_v2 WHERE id = ?1", sid), "Legacy work");
  EXPECT_EQ(db.query_value<int64_t>(
                "SELECT COUNT(*) FROM migration_undo WHERE short_sid = ?1 AND source_table = 'sessions'", sid),
            1);
}

// A session known only from the cloud mirror whose record an earlier run already wrote into the
// store: the start-up migration (with --push) takes it through the cloud-only conversion, which
// pushes the refs the store holds without asking the cloud.
TEST(LegacyMigrationRoad, TheStartUpMigrationPushesACloudOnlySessionAlreadyInTheStore) {
  TempDir dir;
  Origin seeded = make_origin(dir.path());
  const std::filesystem::path served = dir / "srv";
  std::filesystem::create_directories(served / "team");
  Device device(dir / "device");
  device.git_ok({"clone", "-q", "--bare", seeded.bare.string(), (served / "team" / "app.git").string()}, dir.path());
  const std::filesystem::path origin = served / "team" / "app.git";
  device.git_ok({"config", "http.receivepack", "true"}, origin);
  environment::testing::GitHttpServer server(served);
  const std::string url = server.url("team/app.git");
  device.start();
  auto& remote = device.remote();
  Json created = remote.call("clone_repository",
                             {{"clone_url", url}, {"owner", "team"}, {"repo_name", "app"}, {"token_id", Json()}});
  const std::string project_id = created.value("id", "");
  ASSERT_FALSE(project_id.empty()) << created.dump();
  std::string host = url.substr(std::string("http://").size());
  host = host.substr(0, host.find('/'));

  // The short id of the cloud session id "cloud-e2e" (its SHA-256's first 8 bytes).
  const std::string meta = "refs/vornelith/sessions/fkjxac0jwejs0/meta";
  auto store = store_of(device);
  ASSERT_TRUE(store);
  std::string commit = device.git_ok({"rev-list", "-n", "1", "--all"}, *store);
  commit = commit.substr(0, commit.find('\n'));
  ASSERT_EQ(commit.size(), 40u) << commit;
  device.git_ok({"update-ref", meta, commit}, *store);
  {
    db::Database db = db::Database::open(device.data_dir() / db::kDatabaseFileName);
    db.execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
               "VALUES ('legacy-token', ?1, 'github', 'tok', 't', 't')",
               host);
    db.execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cp' WHERE id = ?1", project_id);
    db.execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name) "
               "VALUES ('cloud-e2e', 'org', 'cp', 'cloud-work')");
  }

  EXPECT_EQ(remote.failure("run_startup_migration"), "")
      << remote.call("list_startup_migration_failures").dump() << "\n" << device.log();
  EXPECT_EQ(device.git_ok({"rev-parse", meta}, origin), commit + "\n");
}

}  // namespace
}  // namespace vornelith::testing::e2e

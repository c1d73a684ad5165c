// Environments: ports chosen from 10000..19999, merged updates, deletes and their references.

#include <gtest/gtest.h>

#include <set>

#include "common/ids.hpp"
#include "db/environments.hpp"
#include "row_test_support.hpp"

namespace vornelith::db {
namespace {

using testing::decode_failure;
using testing::error_json_of;
using testing::keys_of;

struct EnvironmentsTest : testing::MigratedDb {
  EnvironmentsTest() {
    for (const char* id : {"p", "q"})
      db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?1, '/p', 't', 't')", id);
  }
  Environment make(const std::string& name, const std::string& project = "p") {
    return create_environment(db, {.project_id = project, .name = name});
  }
  // A row as an older version or another area leaves it.
  void add_row(const std::string& id, std::optional<int64_t> port) {
    db.execute("INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, updated_at) "
               "VALUES (?1, 'p', ?1, ?1, ?2, 't', 't')",
               id, port);
  }
};

TEST_F(EnvironmentsTest, TheFirstEnvironmentAndItsJsonForm) {
  Environment e = make("main");
  EXPECT_TRUE(is_uuid(e.id));
  EXPECT_EQ(e.assigned_port, 10000);
  EXPECT_EQ(e.status, "inactive");
  EXPECT_EQ(e.created_at, e.updated_at);
  ASSERT_EQ(e.domain_prefix.size(), 8u);
  EXPECT_EQ(e.domain_prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(e.worktree_path, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE worktree_path IS NULL AND worktree_branch IS NULL AND "
                  "docker_container_id IS NULL AND env_vars IS NULL"),
            1);
  EXPECT_EQ(get_environment(db, e.id), e);

  codec::Json j = codec::encode(e);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "project_id", "name", "worktree_path", "worktree_branch",
                                                  "docker_container_id", "domain_prefix", "assigned_port", "env_vars",
                                                  "status", "created_at", "updated_at"}));
  EXPECT_EQ(j["assigned_port"], 10000);
  EXPECT_TRUE(j["env_vars"].is_null());

  add_row("old", std::nullopt);
  EXPECT_TRUE(codec::encode(get_environment(db, "old"))["assigned_port"].is_null());

  Environment full = create_environment(
      db, codec::from_json_text<CreateEnvironment>(
              R"({"project_id":"q","name":"dev","worktree_path":"/w","worktree_branch":"b",
                  "docker_container_id":"c1","env_vars":"A=1","status":"running","assigned_port":1})"));
  EXPECT_EQ(full.worktree_path, "/w");
  EXPECT_EQ(full.worktree_branch, "b");
  EXPECT_EQ(full.docker_container_id, "c1");
  EXPECT_EQ(full.env_vars, "A=1");
  EXPECT_EQ(full.status, "inactive");
  EXPECT_EQ(full.assigned_port, 10001);
}

TEST_F(EnvironmentsTest, TheLowestFreePortIsChosen) {
  struct Case {
    const char* name;
    std::vector<std::optional<int64_t>> taken;
    int32_t expected;
  };
  const Case cases[] = {
      {"a gap", {10000, 10002}, 10001},
      {"no port and ports outside the range play no role", {std::nullopt, 9999, 20000, std::nullopt}, 10000},
      {"after the run", {10001, 10000}, 10002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM environments");
    int n = 0;
    for (const auto& port : c.taken) add_row("taken-" + std::to_string(n++), port);
    EXPECT_EQ(make("new").assigned_port, c.expected);
  }

  // A deleted environment's port is free again.
  db.execute("DELETE FROM environments");
  std::vector<Environment> made;
  for (int i = 0; i < 5; ++i) made.push_back(make("e" + std::to_string(i)));
  EXPECT_EQ(made[4].assigned_port, 10004);
  delete_environment(db, made[1].id);
  EXPECT_EQ(make("again").assigned_port, 10001);
}

TEST_F(EnvironmentsTest, AFullRangeFailsAndWritesNothing) {
  db.execute(
      "WITH RECURSIVE n(x) AS (SELECT 10000 UNION ALL SELECT x + 1 FROM n WHERE x < 19999) "
      "INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, updated_at) "
      "SELECT 'e' || x, 'p', 'e', 'd' || x, x, 't', 't' FROM n");
  EXPECT_EQ(error_json_of([&] { make("one-too-many"); }),
            R"({"kind":"fault","code":"internal","message":"Internal error: No available ports in range"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 10000);
}

TEST_F(EnvironmentsTest, ConcurrentCreationsGetDistinctPorts) {
  constexpr int kWriters = 8;
  std::vector<int32_t> ports(kWriters);
  std::vector<std::function<void()>> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back([&, i] { ports[i] = make("e" + std::to_string(i)).assigned_port.value_or(-1); });
  testing::run_writers_queued_together(db, writers);
  std::set<int32_t> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(*distinct.begin(), 10000);
  EXPECT_EQ(*distinct.rbegin(), 10000 + kWriters - 1);
}

TEST_F(EnvironmentsTest, ListsFilterByProjectAndSortByName) {
  make("beta", "p");
  make("Alpha", "q");
  make("alpha", "p");
  auto names = [](const std::vector<Environment>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(list_environments(db, std::nullopt)), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(names(list_environments(db, "p")), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(list_environments(db, "no-such-project").empty());
}

TEST_F(EnvironmentsTest, UpdateMergesOnlyTheGivenKeys) {
  Environment e = create_environment(db, {.project_id = "p", .name = "main", .worktree_path = "/w", .env_vars = "A=1"});
  db.execute("UPDATE environments SET updated_at = 'old'");
  e = get_environment(db, e.id);

  Environment got = update_environment(db, e.id, codec::from_json_text<UpdateEnvironment>(R"({"status":"running"})"));
  Environment expected = e;
  expected.status = "running";
  expected.updated_at = got.updated_at;
  EXPECT_NE(got.updated_at, "old");
  EXPECT_EQ(got, expected);

  got = update_environment(db, e.id,
                           codec::from_json_text<UpdateEnvironment>(
                               R"({"worktree_path":null,"name":"renamed","docker_container_id":"c",
                                   "project_id":"q","domain_prefix":"x","assigned_port":1})"));
  expected.name = "renamed";
  expected.docker_container_id = "c";
  expected.updated_at = got.updated_at;
  EXPECT_EQ(got, expected);  // the path kept, the fixed columns untouched

  EXPECT_EQ(error_json_of([&] { update_environment(db, "nope", {.name = "x"}); }),
            R"({"kind":"fault","code":"not_found","message":"Not found: Environment not found: nope"})");
  EXPECT_EQ(get_environment(db, e.id), got);
}

TEST_F(EnvironmentsTest, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
  Environment e = make("main");
  testing::run_writers_queued_together(db, {[&] { update_environment(db, e.id, {.name = "renamed"}); },
                                            [&] { update_environment(db, e.id, {.status = "running"}); }});
  Environment got = get_environment(db, e.id);
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.status, "running");
}

TEST_F(EnvironmentsTest, MissingRowsAndRefusedWrites) {
  const std::string not_found = R"({"kind":"fault","code":"not_found","message":"Not found: Environment not found: nope"})";
  EXPECT_EQ(error_json_of([&] { get_environment(db, "nope"); }), not_found);
  EXPECT_EQ(error_json_of([&] { delete_environment(db, "nope"); }), not_found);

  // A project that does not exist refuses the insert.
  EXPECT_EQ(error_json_of([&] { make("x", "no-such-project"); }),
            R"({"kind":"fault","code":"database","message":"Database error: FOREIGN KEY constraint failed"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);

  // A session that still names the environment refuses the delete.
  Environment e = make("main");
  db.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
             "VALUES ('ac', 'A', 'codex', 'codex', 't', 't')");
  db.execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, created_at, "
             "updated_at) VALUES ('s', 'p', 'ac', ?1, 'codex', 't', 't')",
             e.id);
  EXPECT_EQ(error_json_of([&] { delete_environment(db, e.id); }),
            R"({"kind":"fault","code":"database","message":"Database error: FOREIGN KEY constraint failed"})");
  EXPECT_EQ(get_environment(db, e.id), e);
  db.execute("DELETE FROM sessions_v2");
  delete_environment(db, e.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);
}

TEST_F(EnvironmentsTest, BadInputFailsNamingTheKeyAndWritesNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case create_cases[] = {
      {R"({"name":"a"})", "missing field `project_id` at line 1 column 12"},
      {R"({"project_id":"p","name":"a","name":"b"})", "duplicate field `name` at line 1 column 35"},
      {R"({"project_id":"p","name":"a","env_vars":{"A":"1"}})",
       "env_vars: invalid type: map, expected a string at line 1 column 49"},
  };
  for (const auto& c : create_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<CreateEnvironment>(c.text), c.message);
  }
  const Case update_cases[] = {
      {R"({"status":false})", "status: invalid type: boolean `false`, expected a string at line 1 column 15"},
      {R"({"status":"a","status":"b"})", "duplicate field `status` at line 1 column 22"},
  };
  for (const auto& c : update_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_failure<UpdateEnvironment>(c.text), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);
}

}  // namespace
}  // namespace vornelith::db

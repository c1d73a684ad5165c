/*
 * Checks how project rows in a real database become a project config document. A fixture opens and
 * migrates a fresh database per test, its helpers insert rows, and the tests compare the result of
 * migrate_from_db and then the pattern table itself, because loading a project without patterns
 * also writes one. The concurrent test depends on taking the write lock first, then starting the
 * loads, then releasing it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "project_config/from_database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::project_config {
namespace {

using vornelith::testing::TempDir;

// `tmp` must be declared before `db`: members are built in this order, so the directory exists
// when the file is opened, and destroyed in reverse, so the database goes before its directory.
struct FromDatabaseTest : ::testing::Test {
  TempDir tmp;
  db::Database db = [this] {
    auto d = db::Database::open(tmp / "vornelith.db");
    d.migrate();
    return d;
  }();

  void add_project(const std::string& id, bool web_app = false) {
    db.execute("INSERT INTO projects (id, name, path, created_at, updated_at, web_app) VALUES (?1, ?1, '/p', 't', 't', ?2)",
               id, web_app);
  }
  // The row id joins project and name, so "p3" and "seed" give the id "p3seed", with "run seed" as
  // the command.
  void add_command(const std::string& project, const std::string& name, const std::string& type, bool shared) {
    db.execute("INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at, shared, "
               "command_type) VALUES (?1, ?2, ?3, ?4, 't', 't', ?5, ?6)",
               project + name, project, name, "run " + name, shared, type);
  }
  void add_pattern(const std::string& project, const std::string& pattern, bool directory) {
    db.execute("INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) "
               "VALUES (?1, ?2, ?3, ?4, 't')",
               project + pattern, project, pattern, directory);
  }
  // COUNT(*) gives one row even when nothing matches, so there is a value to dereference.
  int64_t pattern_rows(const std::string& project) const {
    return *db.query_value<int64_t>("SELECT COUNT(*) FROM project_copy_patterns WHERE project_id = ?1", project);
  }
};

TEST_F(FromDatabaseTest, EmptyProjectGetsTheEnvPatternOnce) {
  add_project("p1");
  vornelith::testing::LogCapture log;
  ProjectConfig first = migrate_from_db(db, "p1");
  EXPECT_EQ(first, ProjectConfig::default_document());
  EXPECT_EQ(pattern_rows("p1"), 1);
  // The second load finds the stored row and must not add another.
  EXPECT_EQ(migrate_from_db(db, "p1"), first);
  EXPECT_EQ(pattern_rows("p1"), 1);
  EXPECT_TRUE(log.contains("Migrated project config from DB for project p1"));

  // No filter is needed, as the seeded row is the only one in this fresh database.
  auto row = db.query_one("SELECT id, pattern, is_directory, created_at FROM project_copy_patterns");
  ASSERT_TRUE(row);
  EXPECT_TRUE(is_uuid(row->get<std::string>("id")));
  EXPECT_EQ(row->get<std::string>("pattern"), ".env");
  EXPECT_FALSE(row->get<bool>("is_directory"));
  EXPECT_TRUE(parse_rfc3339(row->get<std::string>("created_at")));
}

TEST_F(FromDatabaseTest, ConcurrentLoadsSeedOneRow) {
  add_project("p2");
  constexpr int kLoads = 8;
  // Every load reaches its write while the lock is held elsewhere, so all of them have read the
  // empty table before any of them writes: only a check made inside the write keeps one row.
  auto held = db.write_lock();
  std::vector<std::thread> loads;
  for (int i = 0; i < kLoads; ++i)
    loads.emplace_back([&] { EXPECT_EQ(migrate_from_db(db, "p2").copy_patterns.size(), 1u); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for nine writers, the eight loads and the lock held here, and gives up after ten seconds
  // instead of hanging.
  while (db.writers_queued() < kLoads + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must not be fatal: returning here would destroy threads that were not joined, which ends the
  // whole program.
  EXPECT_EQ(db.writers_queued(), static_cast<uint64_t>(kLoads) + 1);
  // Has to come before the joins, since the loads wait for this lock.
  held.release();
  for (auto& t : loads) t.join();
  EXPECT_EQ(pattern_rows("p2"), 1);
}

TEST_F(FromDatabaseTest, RowsBecomeTheDocument) {
  add_project("p3", true);
  add_command("p3", "seed", "init", false);
  add_command("p3", "Dev", "startup", true);
  add_command("p3", "api", "startup", false);
  add_pattern("p3", "node_modules", true);
  add_pattern("p3", "B.env", false);
  add_pattern("p3", ".env.local", false);
  add_project("other");
  add_pattern("other", "zzz", false);

  ProjectConfig config = migrate_from_db(db, "p3");
  // Still three: a project that has patterns gets no ".env" added.
  EXPECT_EQ(pattern_rows("p3"), 3);
  EXPECT_TRUE(config.web_app);
  // The rows went in as seed, Dev, api and come out in byte order of name, where capitals sort
  // first.
  EXPECT_EQ(config.commands, (std::vector<ProjectConfigCommand>{{"Dev", "run Dev", "startup", true},
                                                                 {"api", "run api", "startup", false},
                                                                 {"seed", "run seed", "init", false}}));
  EXPECT_EQ(config.copy_patterns, (std::vector<ProjectConfigCopyPattern>{
                                      {".env.local", false}, {"B.env", false}, {"node_modules", true}}));
  // Written out: no git, tracker or tool-server section, `shared` only when set, and the directory
  // flag kept so that saving the document does not turn the pattern into a file pattern.
  std::string text = to_yaml(config);
  EXPECT_EQ(text,
            "version: 1\nweb_app: true\ncommands:\n"
            "- name: Dev\n  command: run Dev\n  type: startup\n  shared: true\n"
            "- name: api\n  command: run api\n  type: startup\n"
            "- name: seed\n  command: run seed\n  type: init\n"
            "copy_patterns:\n- pattern: \".env.local\"\n- pattern: B.env\n- pattern: node_modules\n  directory: true\n");
  EXPECT_EQ(parse_project_config_yaml(text), config);
}

TEST_F(FromDatabaseTest, UnknownProjectIsNotFound) {
  try {
    migrate_from_db(db, "nope");
    FAIL() << "built a document";
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "not_found");
    EXPECT_EQ(e.message(), "Project not found: nope");
  }
  // Counts the whole table, so a pattern seeded before the project was found missing would show.
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM project_copy_patterns"), 0);
}

}  // namespace
}  // namespace vornelith::project_config

// The start-up migrations: a new file gets the whole schema, an older file is brought forward
// keeping every row, and a second run changes nothing.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "expected_schema.hpp"
#include "schema_dump.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::db {
namespace {

using ::vornelith::testing::LogCapture;
using ::vornelith::testing::TempDir;
using namespace db::testing;

std::vector<std::string> migration_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.find(" vornelith::db::migrations: ") != std::string::npos) out.push_back(l);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> expected_table_names() {
  std::vector<std::string> names;
  for (const auto& [name, _] : expected_tables()) names.push_back(name);
  return names;
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.display();
  }
  return "no error";
}

TEST(MigrationsTest, NewFileGetsEveryTableColumnAndIndexSilently) {
  TempDir tmp;
  auto db = Database::open(tmp / "vornelith.db");
  LogCapture logs;
  db.migrate();
  EXPECT_EQ(migration_lines(logs), std::vector<std::string>{});
  EXPECT_EQ(table_names(db), expected_table_names());
  for (const auto& [table, columns] : expected_tables()) EXPECT_EQ(describe_table(db, table), columns) << table;
  EXPECT_EQ(named_indexes(db), expected_indexes());
  EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode"), "wal");

  auto before = dump(db);
  db.migrate();
  EXPECT_EQ(dump(db), before);
  EXPECT_EQ(migration_lines(logs), std::vector<std::string>{});
}

TEST(MigrationsTest, SchemaKeepsItsReferencesAndUniqueness) {
  TempDir tmp;
  auto db = Database::open(tmp / "vornelith.db");
  db.migrate();
  db.write([](Connection& c) {
    c.execute_script(R"sql(
      INSERT INTO project_groups (id, name, created_at) VALUES ('g1', 'G', 't');
      INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at)
        VALUES ('a1', 'A', 'codex', '/bin/a', 't', 't'), ('a2', 'B', 'claude-code', '/bin/b', 't', 't');
      INSERT INTO projects (id, name, path, default_agent_config_id, group_id, created_at, updated_at)
        VALUES ('p1', 'P', '/p', 'a2', 'g1', 't', 't'), ('p2', 'Q', '/q', NULL, NULL, 't', 't');
      INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at)
        VALUES ('e1', 'p1', 'E', 'dp1', 't', 't');
      INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at)
        VALUES ('c1', 'p1', 'C', 'run', 't', 't');
      INSERT INTO project_copy_patterns (id, project_id, pattern, created_at) VALUES ('cp1', 'p1', '.env', 't');
      INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, updated_at, created_at)
        VALUES ('f1', 'p1', '.env', x'00', 1, 't', 't');
      INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at,
                               updated_at, project_id)
        VALUES ('m1', 'srv', 'S', '1', 'stdio', '{}', 't', 't', 'p1'),
               ('m2', 'srv', 'S', '1', 'stdio', '{}', 't', 't', 'p2'),
               ('m3', 'srv', 'S', '1', 'stdio', '{}', 't', 't', NULL);
      INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at)
        VALUES ('s1', 'p1', 'a1', 'codex', 't', 't'), ('s2', 'p2', 'a1', 'codex', 't', 't');
      INSERT INTO session_transactional_state_v2 (id, updated_at) VALUES ('s1', 't');
      INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at)
        VALUES ('ga1', 's1', 'a1', 'codex', 'k', 't'), ('ga2', 'no-such-session', 'a1', 'codex', 'k2', 't');
    )sql");
  });
  const char* refused[] = {
      "INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, "
      "updated_at, project_id) VALUES ('m4', 'srv', 'S', '1', 'stdio', '{}', 't', 't', 'p1')",
      "INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, "
      "updated_at) VALUES ('m5', 'srv', 'S', '1', 'stdio', '{}', 't', 't')",
      "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
      "VALUES ('a3', 'C', 'codex', '/bin/c', 't', 't')",
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES ('s3', 'nope', 'a1', 'codex', 't', 't')",
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
      "VALUES ('s3', 'p1', 'nope', 'codex', 't', 't')",
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, created_at, updated_at) "
      "VALUES ('s3', 'p1', 'a1', 'nope', 'codex', 't', 't')",
      "DELETE FROM agent_configs WHERE id = 'a1'",
  };
  for (const char* sql : refused) EXPECT_THROW(db.execute(sql), Error) << sql;

  db.execute("DELETE FROM project_groups WHERE id = 'g1'");
  db.execute("DELETE FROM agent_configs WHERE id = 'a2'");
  auto p1 = db.query_one("SELECT group_id, default_agent_config_id FROM projects WHERE id = 'p1'");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->get<std::optional<std::string>>("group_id"), std::nullopt);
  EXPECT_EQ(p1->get<std::optional<std::string>>("default_agent_config_id"), std::nullopt);

  db.execute("DELETE FROM projects WHERE id = 'p1'");
  for (const char* table : {"environments", "project_commands", "project_copy_patterns", "copy_pattern_files",
                            "session_transactional_state_v2"})
    EXPECT_EQ(db.query_value<int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM mcp_servers"), 2);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 1);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM guest_agents"), 2);  // no reference to sessions_v2
}

// The shapes earlier versions left: tables with fewer columns, a host-keyed provider account table,
// guest agents referencing the older sessions table, tool server names unique by themselves, and
// tables of retired features (with references among them).
constexpr const char* kOlderDatabase = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL,
  default_agent_config_id TEXT REFERENCES agent_configs(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, squash_on_merge_push INTEGER);
CREATE TABLE agent_configs (id TEXT PRIMARY KEY, name TEXT NOT NULL, agent_type TEXT NOT NULL,
  executable_path TEXT NOT NULL, default_env TEXT, capabilities TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE environments (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL, worktree_path TEXT, worktree_branch TEXT, docker_container_id TEXT,
  domain_prefix TEXT NOT NULL UNIQUE, env_vars TEXT, status TEXT NOT NULL DEFAULT 'inactive',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE project_commands (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL, command TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE forge_tokens (hostname TEXT PRIMARY KEY, forge_type TEXT NOT NULL, token TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE guest_agents (id TEXT PRIMARY KEY, parent_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  agent_config_id TEXT NOT NULL, agent_type TEXT NOT NULL, pty_key TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, registry_name TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
  description TEXT, version TEXT NOT NULL, transport_type TEXT NOT NULL, package_identifier TEXT,
  package_registry_type TEXT, remote_url TEXT, registry_data TEXT NOT NULL, encrypted_env_vars TEXT,
  synced_agents TEXT, repository_url TEXT, website_url TEXT, icon_url TEXT, installed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE session_checkpoints (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  parent_checkpoint_id TEXT REFERENCES session_checkpoints(id) ON DELETE SET NULL, kind TEXT NOT NULL, reason TEXT,
  title TEXT, description TEXT, status TEXT NOT NULL, head_oid TEXT NOT NULL, publish_anchor_oid TEXT, base_ref TEXT,
  base_oid TEXT, remote_branch_oid TEXT, dvr_time_ms INTEGER, recording_byte_offset INTEGER,
  recording_event_offset INTEGER, agent_turn_seq INTEGER, command_seq INTEGER, manifest_path TEXT NOT NULL,
  staged_patch_path TEXT, worktree_patch_path TEXT, untracked_archive_path TEXT, created_at TEXT NOT NULL);
CREATE TABLE supervisor_missions (id TEXT PRIMARY KEY);
CREATE TABLE supervisor_roles (id TEXT PRIMARY KEY, mission_id TEXT REFERENCES supervisor_missions(id));
CREATE TABLE supervisor_missions_legacy (id TEXT PRIMARY KEY);
CREATE TABLE supervisor_roles_legacy (id TEXT PRIMARY KEY, mission_id TEXT REFERENCES supervisor_missions(id));
CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT);
CREATE TABLE session_paths (id TEXT PRIMARY KEY);
CREATE TABLE session_syncs (id TEXT PRIMARY KEY);

INSERT INTO agent_configs VALUES
  ('codex-old', 'Codex', 'codex', '/bin/codex', NULL, NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('codex-new', 'Codex 2', 'codex', '/bin/codex', NULL, NULL, '2024-02-01T00:00:00+00:00', '2024-02-01T00:00:00+00:00'),
  ('claude', 'Claude', 'claude-code', '/bin/claude', '{"A":"1"}', NULL, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO projects VALUES
  ('p1', 'One', '/src/one', 'codex-new', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00', 1),
  ('p2', 'Two', '/src/two', 'claude', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00', NULL);
INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at)
  VALUES ('e1', 'p1', 'Env', 'one-abc', 't1', 't2');
INSERT INTO project_commands VALUES ('c1', 'p1', 'Dev', 'npm run dev', 't1', 't2');
INSERT INTO app_settings VALUES ('device_id', 'dev-1');
INSERT INTO forge_tokens VALUES
  ('github.com', 'github', 'enc:v1:AAAA', '2024-01-01T00:00:00+00:00', '2024-01-03T00:00:00+00:00'),
  ('gitlab.example.com', 'gitlab', 'plain-token', '2024-01-02T00:00:00+00:00', '2024-01-04T00:00:00+00:00');
INSERT INTO guest_agents VALUES
  ('ga-codex', 'old-session', 'codex-new', 'codex', 'pty-codex', 't1'),
  ('ga-claude', 'old-session', 'claude', 'claude-code', 'pty-claude', 't1');
INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, updated_at)
  VALUES ('m1', 'io.example/files', 'Files', '1.0.0', 'stdio', '{}', 't1', 't2');
INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at)
  VALUES ('cp1', 'old-session', 'manual', 'ready', 'abc', '/m', 't1');
INSERT INTO supervisor_missions VALUES ('sm1');
INSERT INTO supervisor_roles VALUES ('sr1', 'sm1');
INSERT INTO supervisor_roles_legacy VALUES ('srl1', 'sm1');
INSERT INTO messages VALUES ('msg1', 'hello');
)sql";

struct OlderDatabase : ::testing::Test {
  TempDir tmp;
  std::filesystem::path file = tmp / "vornelith.db";
  void build(const char* sql) {
    auto conn = Connection::open(file);
    conn->execute_script("PRAGMA foreign_keys = OFF");
    conn->execute_script(sql);
  }
};

TEST_F(OlderDatabase, IsBroughtForwardKeepingEveryRow) {
  build(kOlderDatabase);
  auto db = Database::open(file);
  LogCapture logs;
  db.migrate();

  // Schema: the same columns, references and uniqueness as a new file (order may differ), and
  // the port's uniqueness through an index of its own.
  EXPECT_EQ(table_names(db), expected_table_names());
  for (const auto& [table, columns] : expected_tables())
    EXPECT_EQ(sorted(describe_table(db, table)), sorted(columns)) << table;
  auto indexes = expected_indexes();
  indexes["idx_environments_assigned_port"] = "environments: assigned_port UNIQUE";
  EXPECT_EQ(named_indexes(db), indexes);

  EXPECT_EQ(migration_lines(logs),
            (std::vector<std::string>{
                "info vornelith::db::migrations: Added color column to agent_configs",
                "info vornelith::db::migrations: Migrating forge_tokens to id-based primary key...",
                "info vornelith::db::migrations: Migrated 2 forge token(s) to new schema",
                "info vornelith::db::migrations: Rebuilding guest_agents without the legacy sessions FK...",
                "info vornelith::db::migrations: Rebuilt guest_agents table",
                "info vornelith::db::migrations: Rebuilt mcp_servers with registry names unique per project",
                "warning vornelith::db::migrations: Merging duplicate agent_configs row codex-new into codex-old",
                "warning vornelith::db::migrations: Failed to repoint FKs during agent_configs dedupe: "
                "no such table: sessions_v2",
            }));

  // Rows.
  std::vector<std::string> configs;
  for (const Row& r : db.query("SELECT id FROM agent_configs ORDER BY id")) configs.push_back(r.get<std::string>("id"));
  EXPECT_EQ(configs, (std::vector<std::string>{"claude", "codex-old"}));
  auto claude = *db.query_one("SELECT * FROM agent_configs WHERE id = 'claude'");
  EXPECT_EQ(claude.get<std::optional<std::string>>("default_env"), "{\"A\":\"1\"}");
  EXPECT_EQ(claude.get<std::optional<int64_t>>("auto_approve_tools"), 0);

  auto p1 = *db.query_one("SELECT * FROM projects WHERE id = 'p1'");
  EXPECT_EQ(p1.get<std::string>("path"), "/src/one");
  EXPECT_EQ(p1.get<std::optional<std::string>>("default_agent_config_id"), "codex-old");
  EXPECT_EQ(p1.get<std::optional<int64_t>>("squash_on_merge_push_preference_set"), 1);
  EXPECT_EQ(p1.get<std::optional<std::string>>("logs_view_mode"), "separate");
  auto p2 = *db.query_one("SELECT * FROM projects WHERE id = 'p2'");
  EXPECT_EQ(p2.get<std::optional<std::string>>("default_agent_config_id"), "claude");
  EXPECT_EQ(p2.get<std::optional<int64_t>>("squash_on_merge_push_preference_set"), 0);

  auto env = *db.query_one("SELECT * FROM environments");
  EXPECT_EQ(env.get<std::string>("domain_prefix"), "one-abc");
  EXPECT_EQ(env.get<std::optional<int64_t>>("assigned_port"), std::nullopt);
  db.execute("UPDATE environments SET assigned_port = 3001");
  db.execute("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
             "VALUES ('e2', 'p2', 'Env2', 'two-abc', 't', 't')");
  EXPECT_THROW(db.execute("UPDATE environments SET assigned_port = 3001 WHERE id = 'e2'"), Error);

  auto cmd = *db.query_one("SELECT * FROM project_commands");
  EXPECT_EQ(cmd.get<std::string>("command"), "npm run dev");
  EXPECT_FALSE(cmd.get<bool>("shared"));
  EXPECT_EQ(cmd.get<std::string>("command_type"), "startup");
  EXPECT_EQ(db.query_value<std::string>("SELECT value FROM app_settings WHERE key = 'device_id'"), "dev-1");

  auto tokens = db.query("SELECT * FROM forge_tokens ORDER BY hostname");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].get<std::string>("hostname"), "github.com");
  EXPECT_EQ(tokens[0].get<std::string>("forge_type"), "github");
  EXPECT_EQ(tokens[0].get<std::string>("token"), "enc:v1:AAAA");
  EXPECT_EQ(tokens[0].get<std::string>("created_at"), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(tokens[0].get<std::string>("updated_at"), "2024-01-03T00:00:00+00:00");
  EXPECT_EQ(tokens[1].get<std::string>("token"), "plain-token");
  for (const auto& t : tokens) {
    EXPECT_TRUE(is_uuid(t.get<std::string>("id")));
    for (const char* col : {"label", "username", "refresh_token", "password", "storage_provider_id"})
      EXPECT_EQ(t.get<std::optional<std::string>>(col), std::nullopt) << col;
  }
  EXPECT_NE(tokens[0].get<std::string>("id"), tokens[1].get<std::string>("id"));

  auto codex_guest = *db.query_one("SELECT * FROM guest_agents WHERE id = 'ga-codex'");
  EXPECT_EQ(codex_guest.get<std::string>("agent_config_id"), "codex-old");
  EXPECT_EQ(codex_guest.get<std::string>("cli_session_id"), *deterministic_cli_session_uuid("codex", "pty-codex"));
  auto claude_guest = *db.query_one("SELECT * FROM guest_agents WHERE id = 'ga-claude'");
  EXPECT_TRUE(is_uuid(claude_guest.get<std::string>("cli_session_id")));
  EXPECT_EQ(claude_guest.get<std::string>("pty_key"), "pty-claude");

  EXPECT_EQ(db.query_value<std::string>("SELECT registry_name FROM mcp_servers WHERE id = 'm1'"), "io.example/files");
  db.execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, "
             "updated_at, project_id) VALUES ('m2', 'io.example/files', 'Files', '1', 'stdio', '{}', 't', 't', 'p1')");

  auto cp = *db.query_one("SELECT * FROM session_checkpoints");
  EXPECT_EQ(cp.get<std::string>("head_oid"), "abc");
  EXPECT_EQ(cp.get<std::string>("hydration_status"), "ready");
  EXPECT_EQ(cp.get<int64_t>("convex_metadata_synced"), 0);

  // A second start finds everything in place.
  auto before = dump(db);
  LogCapture second;
  db.migrate();
  EXPECT_EQ(dump(db), before);
  EXPECT_EQ(migration_lines(second), std::vector<std::string>{});
}

TEST_F(OlderDatabase, ProviderAccountRebuildKeepsRowsOfALeftoverTable) {
  // An earlier version copied one account into forge_tokens_v2 and stopped before the swap.
  build(R"sql(
    CREATE TABLE forge_tokens (hostname TEXT PRIMARY KEY, forge_type TEXT NOT NULL, token TEXT NOT NULL,
      label TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO forge_tokens VALUES ('github.com', 'github', 't1', 'work', 'c1', 'u1'),
                                    ('gitlab.com', 'gitlab', 't2', NULL, 'c2', 'u2');
    CREATE TABLE forge_tokens_v2 (id TEXT PRIMARY KEY, hostname TEXT NOT NULL, forge_type TEXT NOT NULL,
      token TEXT NOT NULL, label TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO forge_tokens_v2 VALUES ('kept-id', 'github.com', 'github', 't1', 'work', 'c1', 'u1');
  )sql");
  auto db = Database::open(file);
  db.migrate();
  auto rows = db.query("SELECT id, hostname, token, label FROM forge_tokens ORDER BY hostname");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>("id"), "kept-id");
  EXPECT_EQ(rows[0].get<std::optional<std::string>>("label"), "work");
  EXPECT_EQ(rows[1].get<std::string>("hostname"), "gitlab.com");
  EXPECT_EQ(rows[1].get<std::string>("token"), "t2");
  EXPECT_TRUE(is_uuid(rows[1].get<std::string>("id")));
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'forge_tokens_v2'"), 0);
}

TEST_F(OlderDatabase, GuestAgentsReferencingNewSessionsAreNotRebuilt) {
  build(R"sql(
    CREATE TABLE guest_agents (id TEXT PRIMARY KEY,
      parent_session_id TEXT NOT NULL REFERENCES sessions_v2(id) ON DELETE CASCADE,
      agent_config_id TEXT NOT NULL, agent_type TEXT NOT NULL, pty_key TEXT NOT NULL, created_at TEXT NOT NULL);
  )sql");
  auto db = Database::open(file);
  LogCapture logs;
  db.migrate();
  EXPECT_FALSE(logs.contains("guest_agents"));
  auto sql = db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'guest_agents'");
  EXPECT_NE(sql->find("REFERENCES sessions_v2("), std::string::npos);
}

TEST_F(OlderDatabase, AFailureAStepCannotAbsorbEndsTheMigration) {
  // A projects view where the table belongs: adding a column to it fails for another reason than
  // the column being there already.
  build(R"sql(
    CREATE TABLE real_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL,
      default_agent_config_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE VIEW projects AS SELECT * FROM real_projects;
  )sql");
  auto db = Database::open(file);
  EXPECT_EQ(error_of([&] { db.migrate(); }), "Database error: Cannot add a column to a view");
  EXPECT_EQ(db.writers_queued(), 0u);
}

}  // namespace
}  // namespace vornelith::db

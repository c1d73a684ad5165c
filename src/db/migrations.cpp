/*
 * Brings an existing database up to the current table layout. Database::migrate runs the base
 * schema script and then run_migrations, which walks a fixed list of steps; no version number is
 * stored, so a step finds out from the database itself whether it still has work. Simple steps add
 * a column or create a table or index, while the rebuild steps create a new table, copy the rows,
 * drop the older table and rename the new one into its place. There is no transaction around the
 * whole list, so a step that throws leaves the earlier ones done and the next start goes through
 * the list again from the top.
 */
#include "db/migrations.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"

namespace vornelith::db {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vornelith::db::migrations"); }

// Asks SQLite's own table description, which gives no row for an unknown column and none for an
// unknown table either, so false can mean both. The comparison is case-sensitive although SQLite's
// column names are not: a stored "Color" is not found as "color", and the ALTER that follows then
// fails as a duplicate.
bool has_column(const Database& db, std::string_view table, std::string_view column) {
  return db.query_value<int64_t>("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column).has_value();
}

// SQLite reports this case under its general error code, so only the message text tells it from
// other failures.
bool is_duplicate_column(const SqlError& e) { return e.message().find("duplicate column name") != std::string::npos; }

// Adds a column that the table lacks; returns whether it did. Another program on the same file may
// add it between the look and the change, so "duplicate column name" counts as done. Any other
// failure ends the migration.
bool add_column(const Database& db, std::string_view table, std::string_view column, std::string_view definition) {
  if (has_column(db, table, column)) return false;
  try {
    // Names and definitions cannot be bound as parameters, so they are pasted into the statement.
    // The callers here pass literals only, and no text from outside may reach this function.
    db.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
    return true;
  } catch (const SqlError& e) {
    if (is_duplicate_column(e)) return false;
    throw;
  }
}

// Tables of retired features. Foreign keys among them (in whatever order an older version
// declared them) must not keep one from going, so enforcement is off for the drop alone.
void drop_table(const Database& db, std::string_view table) {
  db.write([&](Connection& c) {
    c.execute_script("PRAGMA foreign_keys = OFF");
    try {
      c.execute(fmt::format("DROP TABLE IF EXISTS {}", table));
    } catch (...) {
      // Enforcement must come back on the failure path too, or later work on this connection would
      // run without foreign key checks.
      c.execute_script("PRAGMA foreign_keys = ON");
      throw;
    }
    c.execute_script("PRAGMA foreign_keys = ON");
  });
}

// An older environments table without the port column gets it; SQLite cannot add a UNIQUE column,
// so a unique index gives it the same rule (NULL allowed any number of times).
void add_environment_port(const Database& db) {
  if (has_column(db, "environments", "assigned_port")) return;
  // Column and index go in together because the check above looks at the column alone: a column
  // committed without its index would make every later start return early and leave ports free to
  // repeat.
  db.transaction([](Connection& c) {
    c.execute("ALTER TABLE environments ADD COLUMN assigned_port INTEGER");
    c.execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_environments_assigned_port ON environments(assigned_port)");
  });
}

// Works as add_column does, with log lines of its own: a column that another program added in the
// meantime counts as done, and any other failure is logged and ends the migration.
void add_color_column(const Database& db) {
  if (has_column(db, "agent_configs", "color")) return;
  try {
    db.execute("ALTER TABLE agent_configs ADD COLUMN color TEXT");
    logger()->info("Added color column to agent_configs");
  } catch (const SqlError& e) {
    if (e.message().find("duplicate column") != std::string::npos) return;
    logger()->warn("Failed to add color column: {}", e.message());
    throw;
  }
}

// One row of the older table, held in memory between the read and the copy. It has no id, since
// the copy gives each row a new one.
struct OldForgeToken {
  std::string hostname, forge_type, token;
  std::optional<std::string> label;
  std::string created_at, updated_at;
};

// An older forge_tokens table keyed by host name becomes the id-based one. The decision comes from
// the table's columns, never from a failing query: a busy or damaged file must not make a current
// table look old (that would give every account a new id). Rows already in a leftover
// forge_tokens_v2 stay, and every older row not already there is copied before the older table goes.
void rebuild_forge_tokens(const Database& db) {
  if (has_column(db, "forge_tokens", "id")) return;
  logger()->info("Migrating forge_tokens to id-based primary key...");
  // The SELECT below names label, which an older table may lack; without this step the read would
  // fail there.
  add_column(db, "forge_tokens", "label", "TEXT");

  std::vector<OldForgeToken> rows;
  try {
    for (const Row& r : db.query("SELECT hostname, forge_type, token, label, created_at, updated_at FROM forge_tokens"))
      rows.push_back(OldForgeToken{r.get<std::string>("hostname"), r.get<std::string>("forge_type"),
                                   r.get<std::string>("token"), r.get<std::optional<std::string>>("label"),
                                   r.get<std::string>("created_at"), r.get<std::string>("updated_at")});
  } catch (const SqlError& e) {
    logger()->error("Failed to read old forge_tokens for migration: {}", e.message());
    throw;
  }

  // Copy, drop and rename form one transaction, so a failure on the way does not leave the
  // database without a forge_tokens table. The drop has to precede the rename, because the name
  // must be free.
  db.transaction([&](Connection& c) {
    c.execute(schema::kForgeTokensV2);
    for (const auto& t : rows) {
      // The id is new on each run and cannot show whether a row was copied before, so host, type,
      // token and creation time are compared instead. A row matching a leftover one in all four is
      // skipped and the leftover keeps its id; if only the token differs, the row is inserted.
      c.execute(
          "INSERT INTO forge_tokens_v2 (id, hostname, forge_type, token, label, created_at, updated_at) "
          "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM forge_tokens_v2 "
          "WHERE hostname = ?2 AND forge_type = ?3 AND token = ?4 AND created_at = ?6)",
          new_uuid_v4(), t.hostname, t.forge_type, t.token, t.label, t.created_at, t.updated_at);
    }
    c.execute("DROP TABLE forge_tokens");
    c.execute("ALTER TABLE forge_tokens_v2 RENAME TO forge_tokens");
  });
  logger()->info("Migrated {} forge token(s) to new schema", rows.size());
}

// An older guest_agents table referenced the older sessions table; guest agents now belong to
// sessions_v2 rows, so the table is rebuilt without any foreign key.
void rebuild_guest_agents(const Database& db) {
  auto sql = db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'guest_agents'");
  // The opening parenthesis is part of the search text, so "REFERENCES sessions(id)" matches but
  // "REFERENCES sessions_v2(id)" does not. With no such table there is no SQL text, and nothing is
  // done.
  if (!sql || sql->find("REFERENCES sessions(") == std::string::npos) return;
  logger()->info("Rebuilding guest_agents without the legacy sessions FK...");
  db.transaction([](Connection& c) {
    c.execute(schema::kGuestAgentsNew);
    // The columns are named on both sides, so the copy does not depend on their order in the two
    // tables. It reads cli_session_id, which an older table has only after step 18.
    c.execute(
        "INSERT INTO guest_agents_new (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
        "cli_session_id) SELECT id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
        "cli_session_id FROM guest_agents");
    c.execute("DROP TABLE guest_agents");
    c.execute("ALTER TABLE guest_agents_new RENAME TO guest_agents");
    // Dropping the older table removed its indexes as well, including the one made in step 17, so
    // it is created again here.
    c.execute("CREATE INDEX IF NOT EXISTS idx_guest_agents_parent ON guest_agents(parent_session_id)");
  });
  logger()->info("Rebuilt guest_agents table");
}

// An older mcp_servers table declared registry_name UNIQUE by itself; a name is now unique per
// project scope (the unique index made after this step), so the table is rebuilt without it.
void relax_mcp_server_name_uniqueness(const Database& db) {
  bool unique_by_name = false;
  for (const Row& index : db.query("SELECT * FROM pragma_index_list(?1)", "mcp_servers")) {
    // Origin "u" marks an index that SQLite made for a UNIQUE constraint in the table's
    // declaration. Those made by CREATE INDEX have "c" and the primary key has "pk"; neither is a
    // reason for a rebuild.
    if (!index.get<bool>("unique") || index.get<std::string>("origin") != "u") continue;
    auto columns = db.query("SELECT name FROM pragma_index_info(?1)", index.get<std::string>("name"));
    // Only a constraint on registry_name alone counts; one over registry_name and a second column
    // has two entries here and is left as it is. The name is optional because SQLite gives NULL
    // for an index entry that is no plain column.
    if (columns.size() == 1 && columns[0].get<std::optional<std::string>>("name") == "registry_name")
      unique_by_name = true;
  }
  if (!unique_by_name) return;
  db.transaction([](Connection& c) {
    c.execute(schema::kMcpServersNew);
    // The same column list fills both places, so each value lands in the column it came from.
    c.execute(fmt::format("INSERT INTO mcp_servers_new ({0}) SELECT {0} FROM mcp_servers", schema::kMcpServersColumns));
    c.execute("DROP TABLE mcp_servers");
    c.execute("ALTER TABLE mcp_servers_new RENAME TO mcp_servers");
  });
  logger()->info("Rebuilt mcp_servers with registry names unique per project");
}

// Tolerates a constraint failure only: the start then goes on without the index, and since the
// step runs at every start, the index appears once the duplicates are gone.
void create_agent_type_index(const Database& db) {
  try {
    db.execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_configs_agent_type ON agent_configs(agent_type)");
  } catch (const SqlError& e) {
    // Residual duplicates (a row the older sessions table still names) must not stop the start.
    if (e.primary_code() != SQLITE_CONSTRAINT) throw;
    logger()->warn("Failed to create UNIQUE INDEX on agent_configs.agent_type (likely residual duplicates): {}",
                   e.message());
  }
}

// Base names only; run_migrations drops each of these and also the same name with "_legacy" added,
// for example supervisor_runs and supervisor_runs_legacy.
constexpr const char* kSupervisorTables[] = {
    "supervisor_decisions",  "supervisor_role_artifacts", "supervisor_role_dependencies",
    "supervisor_workflow_node_runs", "supervisor_role_runtimes", "supervisor_roles",
    "supervisor_workspaces", "supervisor_runs",           "supervisor_mission_events",
    "supervisor_missions",
};

}  // namespace

// The order matters: a column is added after its table exists and before a statement that reads
// it. The tables environments, agent_configs, projects and session_checkpoints are not created
// here, so they must exist before the call; on a missing table add_column would try the ALTER and
// throw. New steps belong after the ones they rely on.
void run_migrations(const Database& db) {
  add_environment_port(db);                                                      // 1
  add_column(db, "agent_configs", "args", "TEXT");                               // 2
  add_color_column(db);                                                          // 3
  add_column(db, "projects", "web_app", "INTEGER DEFAULT 0");                    // 4
  add_column(db, "projects", "startup_command", "TEXT");
  add_column(db, "projects", "logs_view_mode", "TEXT DEFAULT 'separate'");
  db.execute(schema::kProjectCommands);                                          // 5
  db.execute("CREATE INDEX IF NOT EXISTS idx_project_commands_project ON project_commands(project_id)");
  add_column(db, "agent_configs", "display_letter", "TEXT");                     // 6
  db.execute(schema::kAppSettings);                                              // 7
  // SQLite accepts a new NOT NULL column only with a default that is not NULL; existing commands
  // get that default, here 0 and on the next line 'startup'.
  add_column(db, "project_commands", "shared", "BOOLEAN NOT NULL DEFAULT 0");    // 8
  add_column(db, "project_commands", "command_type", "TEXT NOT NULL DEFAULT 'startup'");
  db.execute(schema::kProjectCopyPatterns);                                      // 9
  db.execute("CREATE INDEX IF NOT EXISTS idx_project_copy_patterns_project ON project_copy_patterns(project_id)");
  add_column(db, "projects", "source", "TEXT DEFAULT 'local'");                  // 10
  add_column(db, "projects", "clone_url", "TEXT");
  db.execute(schema::kForgeTokens);                                              // 11
  // Must run before step 14, since the rebuild copies seven named columns: a username or password
  // column added to the older table first would be lost with it.
  rebuild_forge_tokens(db);                                                      // 12
  add_column(db, "projects", "forge_token_id", "TEXT");                          // 13
  add_column(db, "forge_tokens", "username", "TEXT");                            // 14
  add_column(db, "forge_tokens", "refresh_token", "TEXT");
  add_column(db, "forge_tokens", "password", "TEXT");
  db.execute(schema::kProjectGroups);                                            // 15
  // Needs project_groups from step 15. With foreign keys enforced, SQLite takes an added
  // REFERENCES column only if its default is NULL, so existing projects start without a group.
  add_column(db, "projects", "group_id", "TEXT REFERENCES project_groups(id) ON DELETE SET NULL");  // 16
  db.execute(schema::kGuestAgents);                                              // 17
  db.execute("CREATE INDEX IF NOT EXISTS idx_guest_agents_parent ON guest_agents(parent_session_id)");
  add_column(db, "guest_agents", "cli_session_id", "TEXT NOT NULL DEFAULT ''");  // 18
  backfill_guest_cli_session_ids(db);                                            // 19
  rebuild_guest_agents(db);                                                      // 20
  for (const char* name : kSupervisorTables) drop_table(db, name);               // 21
  for (const char* name : kSupervisorTables) drop_table(db, std::string(name) + "_legacy");
  drop_table(db, "messages");                                                    // 22
  add_column(db, "projects", "issue_tracker_token_id", "TEXT");                  // 23
  db.execute(schema::kCopyPatternFiles);                                         // 24
  db.execute("CREATE INDEX IF NOT EXISTS idx_copy_pattern_files_project ON copy_pattern_files(project_id)");
  add_column(db, "projects", "close_session_on_merge", "INTEGER DEFAULT 0");     // 25
  add_column(db, "projects", "promote_on_merge", "INTEGER DEFAULT 0");
  add_column(db, "projects", "squash_on_merge_push", "INTEGER");
  add_column(db, "projects", "squash_on_merge_push_preference_set", "INTEGER DEFAULT 0");
  // IS NOT also holds for NULL, where <> would give NULL and skip the row. A project with values
  // (1, 0) or (1, NULL) becomes (1, 1), while one whose first value is 0 or NULL stays unchanged.
  // Rows already marked are not written again.
  db.execute(                                                                    // 26
      "UPDATE projects SET squash_on_merge_push_preference_set = 1 "
      "WHERE squash_on_merge_push = 1 AND squash_on_merge_push_preference_set IS NOT 1");
  add_column(db, "projects", "merge_pr_issue_status", "TEXT");                   // 27
  add_column(db, "projects", "delete_branch_on_merge", "INTEGER");
  db.execute(schema::kStorageProviders);                                         // 28
  add_column(db, "forge_tokens", "storage_provider_id", "TEXT");                 // 29
  db.execute(schema::kMcpServers);                                               // 30
  add_column(db, "mcp_servers", "project_id", "TEXT REFERENCES projects(id) ON DELETE CASCADE");  // 31
  relax_mcp_server_name_uniqueness(db);                                          // 32
  // Has to follow both the new project_id column and the rebuild, which would drop the index with
  // the older table. SQLite treats NULLs in a unique index as different from one another, so
  // without COALESCE two rows with no project could share a registry name.
  db.execute(                                                                    // 33
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_servers_name_project "
      "ON mcp_servers(registry_name, COALESCE(project_id, ''))");
  add_column(db, "agent_configs", "auto_approve_tools", "INTEGER DEFAULT 0");    // 34
  add_column(db, "projects", "convex_project_id", "TEXT");                       // 35
  add_column(db, "projects", "org_id", "TEXT");
  db.execute(schema::kSessionBaseMergeLog);                                      // 36
  db.execute(
      "CREATE INDEX IF NOT EXISTS idx_session_base_merge_log_session "
      "ON session_base_merge_log(session_id, created_at DESC)");
  add_column(db, "session_checkpoints", "convex_node_id", "TEXT");               // 37
  add_column(db, "session_checkpoints", "merged_from_checkpoint_id", "TEXT");
  add_column(db, "session_checkpoints", "created_by_user_id", "TEXT");
  add_column(db, "session_checkpoints", "created_by_display_name", "TEXT");
  add_column(db, "session_checkpoints", "hydration_status", "TEXT NOT NULL DEFAULT 'ready'");
  add_column(db, "session_checkpoints", "convex_artifact_manifest_id", "TEXT");
  add_column(db, "session_checkpoints", "convex_metadata_synced", "INTEGER NOT NULL DEFAULT 0");
  drop_table(db, "session_paths");                                               // 38
  drop_table(db, "session_projection_records");
  drop_table(db, "session_syncs");
  // Duplicates go first, because the unique index of the next step cannot be built while two rows
  // share an agent_type.
  db.dedupe_agent_configs_by_type();                                             // 39
  create_agent_type_index(db);                                                   // 40
  db.execute(schema::kSessionsV2);                                               // 41
  // A partial index: it holds only rows whose deleted_at is NULL, so SQLite can use it only for
  // queries that carry that condition too.
  db.execute("CREATE INDEX IF NOT EXISTS idx_sessions_v2_project ON sessions_v2(project_id) WHERE deleted_at IS NULL");
  db.backfill_codex_cli_session_ids();                                           // 42
  db.execute(schema::kSessionTransactionalStateV2);                              // 43
  db.execute(schema::kMigrationUndo);                                            // 44
  db.execute("CREATE INDEX IF NOT EXISTS idx_migration_undo_short_sid ON migration_undo(short_sid)");
}

// The base script has finished before the first step starts, because the steps alter tables they
// do not create themselves.
void Database::migrate() const {
  write([](Connection& c) { c.execute_script(schema::kBase); });
  run_migrations(*this);
}

}  // namespace vornelith::db

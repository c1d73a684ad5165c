// The row repairs of every start: agent configurations of one type merged, and agent conversation
// ids given to guest agents and Codex sessions.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "common/session_ids.hpp"
#include "db/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::db {
namespace {

using ::vornelith::testing::LogCapture;
using ::vornelith::testing::TempDir;

struct Migrated : ::testing::Test {
  TempDir tmp;
  Database db = [this] {
    auto d = Database::open(tmp / "vornelith.db");
    d.migrate();
    d.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 't', 't')");
    return d;
  }();

  void add_config(const std::string& id, const std::string& type, const std::string& created_at) {
    db.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
               "VALUES (?1, ?1, ?2, '/bin/x', ?3, ?3)",
               id, type, created_at);
  }
  std::optional<std::string> text(const std::string& sql) { return db.query_value<std::string>(sql); }
};

TEST_F(Migrated, AgentConfigurationsOfOneTypeMergeIntoTheOldest) {
  struct Case {
    const char* name;
    std::vector<std::array<const char*, 2>> configs;  // id, created_at, all "codex"
    const char* keeper;
    std::vector<const char*> merged;  // in the order they are merged
  };
  const Case cases[] = {
      {"later one merges", {{"b-new", "2024-02-01"}, {"a-old", "2024-01-01"}}, "a-old", {"b-new"}},
      {"equal times: smaller id stays", {{"id-2", "2024-01-01"}, {"id-1", "2024-01-01"}}, "id-1", {"id-2"}},
      {"three", {{"c", "2024-03-01"}, {"a", "2024-01-01"}, {"b", "2024-02-01"}}, "a", {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.write([](Connection& conn) {
      conn.execute_script(
          "DELETE FROM guest_agents; DELETE FROM sessions_v2; UPDATE projects SET default_agent_config_id = NULL;"
          "DELETE FROM agent_configs; DROP INDEX idx_agent_configs_agent_type;");
    });
    add_config("claude", "claude-code", "2023-01-01");
    for (const auto& [id, at] : c.configs) add_config(id, "codex", at);
    const std::string last = c.merged.back();
    db.execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
               "VALUES ('s1', 'p1', ?1, 'codex', 't', 't')",
               last);
    db.execute("INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
               "cli_session_id) VALUES ('g1', 's1', ?1, 'codex', 'k', 't', ?2)",
               last, new_uuid_v4());
    db.execute("UPDATE projects SET default_agent_config_id = ?1", last);

    LogCapture logs;
    db.migrate();
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines())
      if (l.find("Merging duplicate") != std::string::npos) warnings.push_back(l);
    std::vector<std::string> expected;
    for (const char* m : c.merged)
      expected.push_back(fmt::format("warning vornelith::db::migrations: Merging duplicate agent_configs row {} into {}",
                                     m, c.keeper));
    EXPECT_EQ(warnings, expected);
    EXPECT_FALSE(logs.contains("Failed"));
    EXPECT_EQ(text("SELECT agent_config_id FROM sessions_v2"), c.keeper);
    EXPECT_EQ(text("SELECT agent_config_id FROM guest_agents"), c.keeper);
    EXPECT_EQ(text("SELECT default_agent_config_id FROM projects"), c.keeper);
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM agent_configs"), 2);
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_agent_configs_agent_type'"), 1);
  }
}

TEST_F(Migrated, ResidualDuplicatesLeaveTheUniqueIndexOutAndTheRestRuns) {
  db.execute("DROP INDEX idx_agent_configs_agent_type");
  db.execute("DROP TABLE migration_undo");
  add_config("first", "codex", "2024-01-01");
  add_config("second", "codex", "2024-02-01");
  // A session row of the older model still names the later one, so it cannot go.
  db.write([](Connection& c) {
    c.execute_script(R"sql(
      INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at)
        VALUES ('e1', 'p1', 'E', 'd1', 't', 't');
      INSERT INTO sessions (id, agent_config_id, environment_id, created_at, updated_at)
        VALUES ('old', 'second', 'e1', 't', 't');
    )sql");
  });
  LogCapture logs;
  db.migrate();
  EXPECT_TRUE(logs.contains("warning vornelith::db::migrations: Failed to delete duplicate agent_configs row second: "
                            "FOREIGN KEY constraint failed"));
  EXPECT_TRUE(logs.contains("warning vornelith::db::migrations: Failed to create UNIQUE INDEX on "
                            "agent_configs.agent_type (likely residual duplicates): UNIQUE constraint failed: "
                            "agent_configs.agent_type"));
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM agent_configs WHERE agent_type = 'codex'"), 2);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'migration_undo'"), 1);
}

TEST_F(Migrated, CodexSessionsGetTheirDeterministicConversationId) {
  add_config("a1", "codex", "t");
  const std::string uuid_id = "0123abcd-89ab-4def-8123-456789abcdef";
  const std::string short_id = "0h2jq8jryakqm";
  ASSERT_TRUE(is_short_sid(short_id));
  const std::string any_uuid = "123E4567-E89B-12D3-A456-426614174000";
  struct Case {
    std::string id, agent_type;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const std::string from_uuid = *deterministic_cli_session_uuid("codex", short_sid_from_uuid(uuid_id));
  const Case cases[] = {
      {uuid_id, "codex", std::nullopt, from_uuid},
      {"s-empty", "codex", "", *deterministic_cli_session_uuid("codex", short_sid_from_uuid("s-empty"))},
      {"s-blank", "codex", "   ", *deterministic_cli_session_uuid("codex", short_sid_from_uuid("s-blank"))},
      {"s-abc", "codex", "abc", *deterministic_cli_session_uuid("codex", short_sid_from_uuid("s-abc"))},
      {short_id, "codex", std::nullopt, *deterministic_cli_session_uuid("codex", short_id)},
      {"s-any", "codex", any_uuid, any_uuid},
      {"s-spaces", "codex", "  " + any_uuid + " ", "  " + any_uuid + " "},
      {"s-braced", "codex", "{" + any_uuid + "}", "{" + any_uuid + "}"},
      {"s-plain", "codex", "123e4567e89b12d3a456426614174000", "123e4567e89b12d3a456426614174000"},
      {"s-claude", "claude-code", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    db.execute("INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, cli_session_id, created_at, "
               "updated_at) VALUES (?1, 'p1', 'a1', ?2, ?3, 't', 't')",
               c.id, c.agent_type, c.stored);
  db.migrate();
  for (const auto& c : cases)
    EXPECT_EQ(db.query_one("SELECT cli_session_id FROM sessions_v2 WHERE id = ?1", c.id)
                  ->get<std::optional<std::string>>("cli_session_id"),
              c.expected)
        << c.id;
}

TEST_F(Migrated, GuestAgentsGetAConversationIdOnce) {
  const std::string kept = new_uuid_v4();
  db.write([&](Connection& c) {
    for (auto [id, type, pty, cli] : std::vector<std::array<std::string, 4>>{
             {"g-claude", "claude-code", "pty-1", ""},
             {"g-blank", "gemini", "pty-2", "  "},
             {"g-codex", "codex", "pty-3", ""},
             {"g-codex-bad", "codex", "pty-4", "not-a-uuid"},
             {"g-codex-kept", "codex", "pty-5", kept},
         })
      c.execute("INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
                "cli_session_id) VALUES (?1, 'parent', 'cfg', ?2, ?3, 't', ?4)",
                id, type, pty, cli);
  });
  db.migrate();
  auto value = [&](const char* id) {
    return *db.query_value<std::string>("SELECT cli_session_id FROM guest_agents WHERE id = ?1", id);
  };
  const std::string claude = value("g-claude"), blank = value("g-blank");
  EXPECT_TRUE(is_uuid(claude));
  EXPECT_TRUE(is_uuid(blank));
  EXPECT_NE(claude, blank);
  EXPECT_EQ(value("g-codex"), *deterministic_cli_session_uuid("codex", "pty-3"));
  EXPECT_EQ(value("g-codex-bad"), *deterministic_cli_session_uuid("codex", "pty-4"));
  EXPECT_EQ(value("g-codex-kept"), kept);

  db.migrate();
  EXPECT_EQ(value("g-claude"), claude);
  EXPECT_EQ(value("g-blank"), blank);
}

}  // namespace
}  // namespace vornelith::db

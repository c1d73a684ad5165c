// Tool server rows: a project's servers and the global ones are separate scopes, a registry name
// is unique within one scope, and rows read by column name.

#include "db/tool_servers.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace vornelith::db {
namespace {

using testing::error_text_of;

NewMcpServer server(const std::string& id, const std::string& name, const std::string& title,
                    std::optional<std::string> project_id) {
  NewMcpServer s;
  s.id = id;
  s.registry_name = name;
  s.title = title;
  s.version = "1.0.0";
  s.transport_type = "stdio";
  s.registry_data = R"({"name":")" + name + R"("})";
  s.project_id = std::move(project_id);
  return s;
}

std::vector<std::string> ids(const std::vector<McpServerRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

struct ToolServers : testing::RowsDb {
  ToolServers() {
    add_project("p1");
    add_project("p2");
  }
};

TEST_F(ToolServers, ProjectAndGlobalScopesStaySeparate) {
  create_mcp_server(db, server("g-fs", "io.fs", "Files", std::nullopt));
  create_mcp_server(db, server("p1-fs", "io.fs", "Files (project)", "p1"));
  create_mcp_server(db, server("p1-git", "io.git", "Git", "p1"));
  create_mcp_server(db, server("p1-db", "io.db", "Database", "p1"));

  EXPECT_EQ(ids(list_mcp_servers(db, std::nullopt)), (std::vector<std::string>{"g-fs"}));
  EXPECT_EQ(ids(list_mcp_servers(db, "p1")), (std::vector<std::string>{"p1-db", "p1-fs", "p1-git"}));  // by title
  EXPECT_TRUE(list_mcp_servers(db, "p2").empty());
  EXPECT_TRUE(list_mcp_servers(db, "no-such-project").empty());

  EXPECT_EQ(get_mcp_server_by_name(db, "io.fs", std::nullopt)->id, "g-fs");
  EXPECT_EQ(get_mcp_server_by_name(db, "io.fs", "p1")->id, "p1-fs");
  EXPECT_FALSE(get_mcp_server_by_name(db, "io.fs", "p2"));           // the global one is not the project's
  EXPECT_FALSE(get_mcp_server_by_name(db, "io.git", std::nullopt));  // nor a project's the global one

  // A name is unique within its scope only.
  for (const auto& [id, project] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"dup-global", std::nullopt}, {"dup-p1", "p1"}}) {
    SCOPED_TRACE(id);
    NewMcpServer again = server(id, "io.fs", "Again", project);
    EXPECT_EQ(error_text_of([&] { create_mcp_server(db, again); }),
              "Database error: UNIQUE constraint failed: index 'idx_mcp_servers_name_project'");
    EXPECT_FALSE(get_mcp_server(db, id));
  }
  create_mcp_server(db, server("p2-fs", "io.fs", "Files", "p2"));
  EXPECT_EQ(get_mcp_server_by_name(db, "io.fs", "p2")->id, "p2-fs");
}

TEST_F(ToolServers, RowsKeepEveryValueAndOnlySyncedAgentsChange) {
  NewMcpServer full = server("s1", "io.full", "Full", "p1");
  full.description = "desc";
  full.package_identifier = "@scope/pkg";
  full.package_registry_type = "npm";
  full.remote_url = "https://example.invalid/mcp";
  full.encrypted_env_vars = "enc:v1:opaque";
  full.synced_agents = R"(["claude-code"])";
  full.repository_url = "https://example.invalid/repo";
  full.website_url = "https://example.invalid";
  full.icon_url = "https://example.invalid/icon.png";
  create_mcp_server(db, full);
  create_mcp_server(db, server("s2", "io.bare", "Bare", std::nullopt));

  auto s1 = *get_mcp_server(db, "s1");
  EXPECT_EQ(static_cast<const NewMcpServer&>(s1).encrypted_env_vars, "enc:v1:opaque");  // stored as given
  EXPECT_EQ(s1.registry_data, R"({"name":"io.full"})");
  EXPECT_EQ(s1.description, "desc");
  EXPECT_EQ(s1.icon_url, "https://example.invalid/icon.png");
  EXPECT_EQ(s1.project_id, "p1");
  EXPECT_EQ(s1.installed_at, s1.updated_at);
  EXPECT_NE(s1.installed_at.find("+00:00"), std::string::npos);

  auto s2 = *get_mcp_server(db, "s2");
  EXPECT_FALSE(s2.description);
  EXPECT_FALSE(s2.icon_url);
  EXPECT_FALSE(s2.synced_agents);
  EXPECT_FALSE(s2.project_id);

  db.execute("UPDATE mcp_servers SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 's1'");
  update_mcp_server_synced_agents(db, "s1", "[]");
  auto after = *get_mcp_server(db, "s1");
  EXPECT_EQ(after.synced_agents, "[]");
  EXPECT_GT(after.updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(after.installed_at, s1.installed_at);
  EXPECT_EQ(after.description, s1.description);
  EXPECT_EQ(after.remote_url, s1.remote_url);
  EXPECT_EQ(after.encrypted_env_vars, s1.encrypted_env_vars);

  // Missing rows are no error.
  EXPECT_FALSE(get_mcp_server(db, "nope"));
  update_mcp_server_synced_agents(db, "nope", "[]");
  delete_mcp_server(db, "s1");
  delete_mcp_server(db, "s1");
  EXPECT_FALSE(get_mcp_server(db, "s1"));
  EXPECT_TRUE(get_mcp_server(db, "s2"));
}

TEST(ToolServerRows, ReadByColumnNameWithProjectColumnOptional) {
  vornelith::testing::TempDir tmp;
  auto db = Database::open(tmp / "old.db");
  // A table from before project scopes, its columns in another order; and one that lacks a column.
  db.execute(
      "CREATE TABLE mcp_servers (updated_at TEXT, installed_at TEXT, icon_url TEXT, website_url TEXT, "
      "repository_url TEXT, synced_agents TEXT, encrypted_env_vars TEXT, registry_data TEXT, remote_url TEXT, "
      "package_registry_type TEXT, package_identifier TEXT, transport_type TEXT, version TEXT, description TEXT, "
      "title TEXT, registry_name TEXT, id TEXT PRIMARY KEY)");
  db.execute(
      "INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, "
      "updated_at) VALUES ('s', 'io.x', 'X', '1', 'stdio', '{}', 't1', 't2')");
  auto s = get_mcp_server(db, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "X");
  EXPECT_EQ(s->installed_at, "t1");
  EXPECT_FALSE(s->project_id);

  db.execute("UPDATE mcp_servers SET title = x'58'");
  EXPECT_EQ(
      error_text_of([&] { get_mcp_server(db, "s"); }),
      "Database error: error occurred while decoding column \"title\": mismatched types; expected TEXT, got BLOB");
  db.execute("UPDATE mcp_servers SET title = 'X'");
  db.execute("ALTER TABLE mcp_servers DROP COLUMN icon_url");
  EXPECT_EQ(error_text_of([&] { get_mcp_server(db, "s"); }), "Database error: no column found for name: icon_url");
}

}  // namespace
}  // namespace vornelith::db

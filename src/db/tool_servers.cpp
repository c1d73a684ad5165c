#include "db/tool_servers.hpp"

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

using Text = std::optional<std::string>;

}  // namespace

McpServerRow McpServerRow::from_row(const Row& r) {
  McpServerRow s;
  s.id = r.get<std::string>("id");
  s.registry_name = r.get<std::string>("registry_name");
  s.title = r.get<std::string>("title");
  s.description = r.get<Text>("description");
  s.version = r.get<std::string>("version");
  s.transport_type = r.get<std::string>("transport_type");
  s.package_identifier = r.get<Text>("package_identifier");
  s.package_registry_type = r.get<Text>("package_registry_type");
  s.remote_url = r.get<Text>("remote_url");
  s.registry_data = r.get<std::string>("registry_data");
  s.encrypted_env_vars = r.get<Text>("encrypted_env_vars");
  s.synced_agents = r.get<Text>("synced_agents");
  s.repository_url = r.get<Text>("repository_url");
  s.website_url = r.get<Text>("website_url");
  s.icon_url = r.get<Text>("icon_url");
  if (r.has("project_id")) s.project_id = r.get<Text>("project_id");
  s.installed_at = r.get<std::string>("installed_at");
  s.updated_at = r.get<std::string>("updated_at");
  return s;
}

namespace {

std::vector<McpServerRow> servers(const std::vector<Row>& rows) {
  return map_rows<McpServerRow>(rows, McpServerRow::from_row);
}

}  // namespace

std::optional<McpServerRow> get_mcp_server(const Database& db, std::string_view id) {
  auto row = db.query_one("SELECT * FROM mcp_servers WHERE id = ?1", id);
  if (!row) return std::nullopt;
  return McpServerRow::from_row(*row);
}

std::optional<McpServerRow> get_mcp_server_by_name(const Database& db, std::string_view registry_name,
                                                   const std::optional<std::string>& project_id) {
  auto row = project_id ? db.query_one("SELECT * FROM mcp_servers WHERE registry_name = ?1 AND project_id = ?2",
                                       registry_name, *project_id)
                        : db.query_one("SELECT * FROM mcp_servers WHERE registry_name = ?1 AND project_id IS NULL",
                                       registry_name);
  if (!row) return std::nullopt;
  return McpServerRow::from_row(*row);
}

std::vector<McpServerRow> list_mcp_servers(const Database& db, const std::optional<std::string>& project_id) {
  if (project_id)
    return servers(db.query("SELECT * FROM mcp_servers WHERE project_id = ?1 ORDER BY title", *project_id));
  return servers(db.query("SELECT * FROM mcp_servers WHERE project_id IS NULL ORDER BY title"));
}

namespace {

constexpr const char* kInsertServer =
    "INSERT INTO mcp_servers (id, registry_name, title, description, version, transport_type, package_identifier, "
    "package_registry_type, remote_url, registry_data, encrypted_env_vars, synced_agents, repository_url, "
    "website_url, icon_url, project_id, installed_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)";

}  // namespace

void replace_mcp_server(const Database& db, const NewMcpServer& s) {
  const std::string now = now_rfc3339();
  db.transaction([&](Connection& c) {
    if (s.project_id) {
      c.execute("DELETE FROM mcp_servers WHERE registry_name = ?1 AND project_id = ?2", s.registry_name, *s.project_id);
    } else {
      c.execute("DELETE FROM mcp_servers WHERE registry_name = ?1 AND project_id IS NULL", s.registry_name);
    }
    c.execute(kInsertServer, s.id, s.registry_name, s.title, s.description, s.version, s.transport_type,
              s.package_identifier, s.package_registry_type, s.remote_url, s.registry_data, s.encrypted_env_vars,
              s.synced_agents, s.repository_url, s.website_url, s.icon_url, s.project_id, now);
  });
}

void update_mcp_server_env_vars(const Database& db, std::string_view id, const std::optional<std::string>& sealed) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE mcp_servers SET encrypted_env_vars = ?1, updated_at = ?2 WHERE id = ?3", sealed, now, id);
}

void create_mcp_server(const Database& db, const NewMcpServer& s) {
  const std::string now = now_rfc3339();
  db.execute(
      "INSERT INTO mcp_servers (id, registry_name, title, description, version, transport_type, package_identifier, "
      "package_registry_type, remote_url, registry_data, encrypted_env_vars, synced_agents, repository_url, "
      "website_url, icon_url, project_id, installed_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)",
      s.id, s.registry_name, s.title, s.description, s.version, s.transport_type, s.package_identifier,
      s.package_registry_type, s.remote_url, s.registry_data, s.encrypted_env_vars, s.synced_agents, s.repository_url,
      s.website_url, s.icon_url, s.project_id, now);
}

void delete_mcp_server(const Database& db, std::string_view id) {
  db.execute("DELETE FROM mcp_servers WHERE id = ?1", id);
}

void update_mcp_server_synced_agents(const Database& db, std::string_view id, std::string_view synced_agents) {
  const std::string now = now_rfc3339();
  db.execute("UPDATE mcp_servers SET synced_agents = ?1, updated_at = ?2 WHERE id = ?3", synced_agents, now, id);
}

}  // namespace vornelith::db

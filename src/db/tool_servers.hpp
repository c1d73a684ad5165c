#pragma once
// Rows of `mcp_servers`: the tool servers the user installed, either for one project or for all
// of them (no project). A registry name is unique within its scope. The environment values
// arrive already encrypted by the tool configuration and are stored as given.
//
// Every operation throws the database Error on a failure of the SQL layer; a missing row is an
// absent result, and an update or delete of one changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace vornelith::db {

// The values of a new tool server: every column but the two times.
struct NewMcpServer {
  std::string id;
  std::string registry_name;
  std::string title;
  std::optional<std::string> description;
  std::string version;
  std::string transport_type;
  std::optional<std::string> package_identifier;
  std::optional<std::string> package_registry_type;
  std::optional<std::string> remote_url;
  std::string registry_data;
  std::optional<std::string> encrypted_env_vars;
  // A compact JSON array of agent names, written and parsed by the caller.
  std::optional<std::string> synced_agents;
  std::optional<std::string> repository_url;
  std::optional<std::string> website_url;
  std::optional<std::string> icon_url;
  // Absent for a global server.
  std::optional<std::string> project_id;
};

struct McpServerRow : NewMcpServer {
  std::string installed_at;
  std::string updated_at;

  // Reads by column name; a table from before project scopes (no `project_id` column) reads as
  // global servers.
  static McpServerRow from_row(const Row& row);
};

std::optional<McpServerRow> get_mcp_server(const Database& db, std::string_view id);
// The server of that name in exactly this scope: the project's, or the global one without.
std::optional<McpServerRow> get_mcp_server_by_name(const Database& db, std::string_view registry_name,
                                                   const std::optional<std::string>& project_id);
// One scope only (the project's, or the global servers without), ordered by title.
std::vector<McpServerRow> list_mcp_servers(const Database& db, const std::optional<std::string>& project_id);
// A registry name already used in the same scope fails with the database error.
void create_mcp_server(const Database& db, const NewMcpServer& server);
// The row of the same registry name and scope deleted and the new one inserted, in one transaction:
// a failed insert keeps the old row.
void replace_mcp_server(const Database& db, const NewMcpServer& server);
void delete_mcp_server(const Database& db, std::string_view id);
// Sets encrypted_env_vars (none: NULL) and updated_at.
void update_mcp_server_env_vars(const Database& db, std::string_view id, const std::optional<std::string>& sealed);
// Sets synced_agents and updated_at, nothing else.
void update_mcp_server_synced_agents(const Database& db, std::string_view id, std::string_view synced_agents);

}  // namespace vornelith::db

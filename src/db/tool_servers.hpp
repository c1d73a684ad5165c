#pragma once
// Rows of `mcp_servers`: the tool servers the user installed, either for one project or for all
// of them (no project). A registry name is unique within its scope. The environment values
// arrive already encrypted by the tool configuration and are stored as given.

#include <optional>
#include <string>

namespace vornelith::db {

class Row;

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

}  // namespace vornelith::db

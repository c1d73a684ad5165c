#include "db/agent_configs.hpp"

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/row_read.hpp"

namespace vornelith::db {

namespace {

Error agent_config_not_found(std::string_view id) {
  return Error::not_found("Agent config not found: " + std::string(id));
}

// display_letter and auto_approve_tools came with later migrations: a table without them reads on.
AgentConfig agent_config_from_row(const Row& r) {
  AgentConfig a;
  a.id = r.get<std::string>("id");
  a.name = r.get<std::string>("name");
  a.agent_type = r.get<std::string>("agent_type");
  a.executable_path = r.get<std::string>("executable_path");
  a.args = r.get<std::optional<std::string>>("args");
  a.default_env = r.get<std::optional<std::string>>("default_env");
  a.capabilities = r.get<std::optional<std::string>>("capabilities");
  a.color = r.get<std::optional<std::string>>("color");
  a.display_letter = get_if_column<std::optional<std::string>>(r, "display_letter");
  a.auto_approve_tools = get_if_column<bool>(r, "auto_approve_tools");
  a.created_at = r.get<std::string>("created_at");
  a.updated_at = r.get<std::string>("updated_at");
  return a;
}

std::optional<AgentConfig> find_agent_config(Connection& c, std::string_view sql, std::string_view key) {
  auto row = c.query_one(sql, key);
  if (!row) return std::nullopt;
  return agent_config_from_row(*row);
}

AgentConfig read_agent_config(Connection& c, std::string_view id) {
  auto found = find_agent_config(c, "SELECT * FROM agent_configs WHERE id = ?1", id);
  if (!found) throw agent_config_not_found(id);
  return *found;
}

// ["a","b"]: compact, no spaces between the elements.
std::string args_json(const std::vector<std::string>& args) { return codec::dump(codec::encode(args)); }

}  // namespace

AgentConfig get_agent_config(const Database& db, std::string_view id) {
  return db.read([&](Connection& c) { return read_agent_config(c, id); });
}

std::vector<AgentConfig> list_agent_configs(const Database& db) {
  return map_rows<AgentConfig>(db.query("SELECT * FROM agent_configs ORDER BY name"), agent_config_from_row);
}

AgentConfig create_agent_config(const Database& db, const CreateAgentConfig& input) {
  // Looked up under the lock too: two creations of one type at once both get the one row.
  return db.transaction([&](Connection& c) {
    if (auto existing = find_agent_config(c, "SELECT * FROM agent_configs WHERE agent_type = ?1 LIMIT 1",
                                          input.agent_type))
      return *existing;
    const std::string id = new_uuid_v4();
    const std::string now = now_rfc3339();
    std::optional<std::string> args;
    if (input.args) args = args_json(*input.args);
    c.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, args, default_env, capabilities, color, "
        "display_letter, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        id, input.name, input.agent_type, input.executable_path, args, input.default_env, input.capabilities,
        input.color, input.display_letter, now);
    return read_agent_config(c, id);
  });
}

AgentConfig update_agent_config(const Database& db, std::string_view id, const UpdateAgentConfig& input) {
  return db.transaction([&](Connection& c) {
    const AgentConfig cur = read_agent_config(c, id);
    auto pick = [](const std::optional<std::string>& given, const std::optional<std::string>& stored) {
      return given ? given : stored;
    };
    c.execute(
        "UPDATE agent_configs SET name = ?1, agent_type = ?2, executable_path = ?3, default_env = ?4, "
        "capabilities = ?5, color = ?6, display_letter = ?7, auto_approve_tools = ?8, updated_at = ?9 WHERE id = ?10",
        input.name.value_or(cur.name), input.agent_type.value_or(cur.agent_type),
        input.executable_path.value_or(cur.executable_path), pick(input.default_env, cur.default_env),
        pick(input.capabilities, cur.capabilities), pick(input.color, cur.color),
        pick(input.display_letter, cur.display_letter), input.auto_approve_tools.value_or(cur.auto_approve_tools),
        now_rfc3339(), id);
    return read_agent_config(c, id);
  });
}

bool delete_agent_config(const Database& db, std::string_view id) {
  return db.execute("DELETE FROM agent_configs WHERE id = ?1", id) > 0;
}

}  // namespace vornelith::db

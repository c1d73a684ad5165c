/*
 * Keeps the registered MCP servers in three places in step: the database row, the configuration of
 * the agents, and for project servers the recommendations in the project file. Adding and updating
 * share one path: place settles scope and resolves references, and install hands the result to the
 * agents and returns the list stored as synced. Environment values are stored sealed and as
 * entered, while the agents get the resolved ones. Each change ends with an event naming the
 * project, or null for a server without one.
 */
#include "commands/mcp_servers.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/tool_servers.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "events/events.hpp"
#include "project_config/loading.hpp"

namespace vornelith::commands {

namespace {

using agent_setup::McpEnvVarValue;

auto logger() { return log::get("vornelith::mcp_servers"); }

// Put before the sanitized name to form the registry name of a server added by hand, the key under
// which it is later removed from the agents.
constexpr const char* kRegistryPrefix = "vornelith-custom/";

// Turns a failure of the encryption into the project's internal error, so callers see one error
// type.
std::string seal(const std::vector<McpEnvVarValue>& values) {
  try {
    return agent_setup::encrypt_env_vars(values);
  } catch (const std::exception& e) {
    throw Error::internal(e.what());
  }
}

// An empty list is stored as no value at all instead of as an encrypted empty list.
std::optional<std::string> seal_or_none(const std::vector<McpEnvVarValue>& values) {
  if (values.empty()) return std::nullopt;
  return seal(values);
}

// Text that cannot be decrypted counts as no values. The listing then still shows the server, and
// an update that sends masked secrets asks for them again because none is found.
std::vector<McpEnvVarValue> opened_or_empty(const std::optional<std::string>& sealed) {
  if (!sealed) return {};
  try {
    return agent_setup::decrypt_env_vars(*sealed);
  } catch (const std::exception&) {
    return {};
  }
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The record the interface receives; secret values never leave as they are.
Json installed_server(const db::NewMcpServer& row, const std::vector<McpEnvVarValue>& values,
                      const std::vector<std::string>& synced, const std::string& installed_at) {
  Json env = Json::array();
  for (const auto& v : values) {
    // A secret is replaced by the mask whatever its value, and isSecret tells the interface which
    // entries are masked. The update command recognises the same mask when it comes back.
    env.push_back(Json{{"name", v.name}, {"value", v.is_secret ? std::string(kSecretMask) : v.value},
                       {"isSecret", v.is_secret}});
  }
  return Json{{"id", row.id},
              {"registryName", row.registry_name},
              {"title", row.title},
              {"description", nullable(row.description)},
              {"version", row.version},
              {"transportType", row.transport_type},
              {"packageIdentifier", nullable(row.package_identifier)},
              {"remoteUrl", nullable(row.remote_url)},
              {"repositoryUrl", nullable(row.repository_url)},
              {"iconUrl", nullable(row.icon_url)},
              {"envVars", std::move(env)},
              {"syncedAgents", synced},
              {"projectId", nullable(row.project_id)},
              {"installedAt", installed_at}};
}

// A missing or unreadable list reads as "synced to no agent", so one bad row does not break the
// whole listing.
std::vector<std::string> synced_of(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return codec::from_json_text<std::vector<std::string>>(*text);
  } catch (const std::exception&) {
    return {};
  }
}

// Scope, project directory, resolved values and the project's environment of a server.
struct Placement {
  // The default stands for a server without a project; dir and env then stay empty.
  std::string scope = "user";
  std::optional<std::filesystem::path> dir;
  std::optional<agent_setup::EnvMap> env;
  std::vector<McpEnvVarValue> values;
};

// Without a project there is no environment to look in, so references are left as written. With
// one, they are replaced in this function's own copy of the values, which leaves the caller's list
// as entered, ready for sealing or for the project file.
Placement place(state::AppState& app, const std::optional<std::string>& project_id,
                std::vector<McpEnvVarValue> values) {
  Placement p;
  p.values = std::move(values);
  if (!project_id) return p;
  p.scope = "project";
  p.dir = agent_setup::get_project_path(app, *project_id);
  p.env = agent_setup::load_project_env_vars(app, *project_id);
  for (auto& v : p.values) v.value = agent_setup::resolve_env_references(v.value, *p.env);
  return p;
}

// Gives the server to the configured agents and returns the list that is saved as synced_agents.
// The spec is filled by position, so its order must match the fields of McpServerSpec; several
// neighbours share a type and a swap could go unnoticed.
std::vector<std::string> install(state::AppState& app, const db::NewMcpServer& row, Placement placement) {
  const auto agents = agent_setup::get_agent_configs(app);
  agent_setup::McpServerSpec spec{row.registry_name,       row.transport_type,         row.package_identifier,
                             row.package_registry_type, row.remote_url,           std::move(placement.values),
                             placement.scope,           placement.dir,              placement.env};
  return agent_setup::sync_server_to_agents(agents, spec, agent_setup::agent_run_limit());
}

void emit_changed(state::AppState& app, const std::optional<std::string>& project_id) {
  events::emit_event(*app.events, "mcp_servers:changed", Json{{"project_id", nullable(project_id)}});
}

// Stops a command on an unknown id before it changes anything.
db::McpServerRow require_row(state::AppState& app, const std::string& id) {
  auto row = db::get_mcp_server(app.database(), id);
  if (!row) throw Error::not_found("MCP server '" + id + "' not found");
  return *row;
}

// Checks the input, installs the server, then writes the row. The checks for name, transport,
// command and url come before the first effect, so refused input leaves nothing behind.
Json add_custom_mcp_server(state::AppState& app, std::string name, std::string transport_type,
                           std::optional<std::string> command, std::optional<std::vector<std::string>> args,
                           std::optional<std::string> url, std::vector<McpEnvVarValue> env_vars,
                           std::optional<std::string> project_id) {
  if (name.empty()) throw Error::internal("Server name is required");
  db::NewMcpServer row;
  // The sanitized name goes into the key, while title keeps the name exactly as entered.
  row.registry_name = kRegistryPrefix + agent_setup::sanitize_server_name(name);
  row.title = name;
  row.version = "0.0.0";
  row.transport_type = transport_type;
  row.registry_data = "{}";
  row.project_id = project_id;
  if (transport_type == "stdio") {
    if (!command) throw Error::internal("Command is required for stdio transport");
    std::string identifier = *command;
    // Command and arguments share one field, separated by newlines: "npx" with "-y" and "tool" is
    // stored as "npx\n-y\ntool". Without arguments it is the command alone.
    for (const auto& a : args.value_or(std::vector<std::string>{})) identifier += "\n" + a;
    row.package_identifier = std::move(identifier);
    row.package_registry_type = "custom";
  } else if (transport_type == "sse" || transport_type == "streamable-http") {
    if (!url) throw Error::internal("URL is required for remote transport");
    row.remote_url = url;
  } else {
    throw Error::internal("Unsupported transport type: " + transport_type);
  }
  // env_vars is sealed and then passed by copy, since it is needed again below for the
  // recommendation and for the answer.
  row.encrypted_env_vars = seal_or_none(env_vars);
  const auto synced = install(app, row, place(app, project_id, env_vars));
  row.synced_agents = codec::to_json_text(synced);
  row.id = new_uuid_v4();
  db::replace_mcp_server(app.database(), row);
  if (project_id) {
    project_config::McpServerRecommendation recommendation;
    recommendation.registry_name = row.registry_name;
    recommendation.title = name;
    recommendation.transport_type = transport_type;
    // Just the values containing "${" go into the project file, in the form entered: "${API_KEY}"
    // is written as a mapping, while a plain "abc" is left out and has to be supplied by whoever
    // uses the recommendation.
    for (const auto& v : env_vars)
      if (v.value.find("${") != std::string::npos) recommendation.env_mappings.push_back({v.name, v.value});
    recommendation.command = command;
    recommendation.args = args;
    recommendation.url = url;
    try {
      // The server is already installed and recorded at this point, so a failure to write the
      // project file is logged and the command still succeeds.
      agent_setup::update_project_config_mcp_servers(agent_setup::get_project_path(app, *project_id), recommendation);
    } catch (const std::exception& e) {
      logger()->warn("Failed to record the MCP server recommendation: {}", error_chain(e));
    }
  }
  emit_changed(app, project_id);
  // The time is taken now, not read back from the row, so a later listing may show a slightly
  // different one.
  return installed_server(row, env_vars, synced, now_rfc3339());
}

Json list_installed_mcp_servers(state::AppState& app, std::optional<std::string> project_id) {
  Json out = Json::array();
  for (const auto& row : db::list_mcp_servers(app.database(), project_id))
    out.push_back(installed_server(row, opened_or_empty(row.encrypted_env_vars), synced_of(row.synced_agents),
                                   row.installed_at));
  return out;
}

// The agents are cleaned before the row is deleted: if that step throws, the row is still there
// and the removal can be tried again. The directory is found first because both the agents and the
// project file need it.
void remove_mcp_server(state::AppState& app, std::string id) {
  const auto row = require_row(app, id);
  std::optional<std::filesystem::path> dir;
  if (row.project_id) dir = agent_setup::get_project_path(app, *row.project_id);
  const auto agents = agent_setup::get_agent_configs(app);
  agent_setup::remove_server_from_agents(agents, row.registry_name, dir, agent_setup::agent_run_limit());
  db::delete_mcp_server(app.database(), id);
  if (dir) {
    try {
      agent_setup::update_project_config_mcp_servers(*dir, row.registry_name);
    } catch (const std::exception& e) {
      logger()->warn("Failed to drop the MCP server recommendation: {}", error_chain(e));
    }
  }
  emit_changed(app, row.project_id);
}

// Replaces the whole set of values: a variable missing from the list is dropped. The agents are
// then set up again and their new list is stored.
void update_mcp_server_env_vars(state::AppState& app, std::string id, std::vector<McpEnvVarValue> env_vars) {
  const auto row = require_row(app, id);
  // A secret sent back as the mask the listing showed keeps its stored value.
  bool masked = std::any_of(env_vars.begin(), env_vars.end(),
                            [](const auto& v) { return v.is_secret && v.value == kSecretMask; });
  if (masked) {
    const auto stored = opened_or_empty(row.encrypted_env_vars);
    for (auto& v : env_vars) {
      if (!v.is_secret || v.value != kSecretMask) continue;
      // Matched by name, so a masked secret whose name was changed finds nothing and must be
      // entered again. For example, a masked TOKEN with a stored "abc" gets "abc" back before
      // sealing; otherwise the mask itself would be saved as the secret.
      auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.name == v.name; });
      if (it == stored.end()) throw Error::internal("The value of " + v.name + " must be entered again");
      v.value = it->value;
    }
  }
  // Has to come before the next line, which moves env_vars away. It stores the references
  // unresolved, so a later install can resolve them against the project's values at that time.
  db::update_mcp_server_env_vars(app.database(), id, seal_or_none(env_vars));
  const auto synced = install(app, row, place(app, row.project_id, std::move(env_vars)));
  db::update_mcp_server_synced_agents(app.database(), id, codec::to_json_text(synced));
  emit_changed(app, row.project_id);
}

// Returns the servers noted in the project file, whether or not they are installed; a file without
// any gives the default configuration's list.
Json list_mcp_recommendations(state::AppState& app, std::string project_id) {
  const std::string path = agent_setup::get_project_path(app, project_id);
  return codec::encode(project_config::load_project_config_or_default(path).mcp_servers);
}

// Returns names without their values, sorted so that the order does not depend on the map.
Json list_project_env_var_names(state::AppState& app, std::string project_id) {
  std::vector<std::string> names;
  for (const auto& [name, value] : agent_setup::load_project_env_vars(app, project_id)) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void resync_project_mcp_servers(state::AppState& app, std::string project_id) {
  agent_setup::resync_project_mcp_servers_for_project(app, project_id);
}

}  // namespace

// The names follow each function's parameters after the state, in order, and must be changed
// together with them.
void register_mcp_server_commands(CommandTable& table) {
  table.add("add_custom_mcp_server", add_custom_mcp_server,
            {"name", "transport_type", "command", "args", "url", "env_vars", "project_id"});
  table.add("list_installed_mcp_servers", list_installed_mcp_servers, {"project_id"});
  table.add("remove_mcp_server", remove_mcp_server, {"id"});
  table.add("update_mcp_server_env_vars", update_mcp_server_env_vars, {"id", "env_vars"});
  table.add("list_mcp_recommendations", list_mcp_recommendations, {"project_id"});
  table.add("list_project_env_var_names", list_project_env_var_names, {"project_id"});
  table.add("resync_project_mcp_servers", resync_project_mcp_servers, {"project_id"});
}

}  // namespace vornelith::commands

#pragma once
// The user's own tool servers in the agents: their environment values (sealed at rest under a key
// derived from the secrets vault), `${NAME}` references filled from the project's environment,
// installation into and removal from every agent program, the project's recommendations in its
// project document, and the re-installation of a project's servers when its environment changes.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "db/agent_configs.hpp"
#include "project_config/mcp_recommendations.hpp"
#include "projects/projects.hpp"

namespace vornelith::state {
struct AppState;
}
namespace vornelith::events {
class EventHub;
}

namespace vornelith::agent_setup {

// One environment variable of a tool server. Reading requires all three keys.
struct McpEnvVarValue {
  std::string name;
  std::string value;
  bool is_secret = false;

  bool operator==(const McpEnvVarValue&) const = default;
  static constexpr std::string_view kRecordName = "McpEnvVarValue";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("name", &McpEnvVarValue::name), field("value", &McpEnvVarValue::value),
                           field("isSecret", &McpEnvVarValue::is_secret));
  }
};

using EnvMap = std::map<std::string, std::string>;

// ---- Sealed values ----

// Nonce (12 random bytes), AES-256-GCM ciphertext, tag (16) under SHA-256 of the key material.
// Failures throw std::runtime_error with the message texts of the sealed column.
std::string encrypt_payload(std::string_view key_material, std::string_view plaintext);
std::string decrypt_payload(std::string_view key_material, std::string_view blob);
// The key material of sealed values: a secret derived from the secrets vault.
std::string env_vars_key_material();
// The list as compact JSON, sealed and base64-encoded.
std::string encrypt_env_vars(const std::vector<McpEnvVarValue>& values);
// Opens a sealed list; a list sealed by an earlier release under the machine identifier still
// opens (and is sealed anew at its next write). Throws std::runtime_error.
std::vector<McpEnvVarValue> decrypt_env_vars(std::string_view sealed);
// `${NAME}` replaced by the map's value (nothing when the map lacks it); no other form.
std::string resolve_env_references(std::string_view value, const EnvMap& env);
// Letters and digits of any script kept (ASCII capitals lowered), every run of anything else one
// "-", none at either end.
std::string sanitize_server_name(std::string_view name);

// ---- Installation into the agents ----

struct McpServerSpec {
  std::string server_name;  // the registry name; the agents know it sanitised
  std::string transport_type;
  std::optional<std::string> package_identifier;
  std::optional<std::string> package_registry_type;
  std::optional<std::string> remote_url;
  std::vector<McpEnvVarValue> env;  // values resolved
  std::string scope = "user";
  std::optional<std::filesystem::path> project_dir;
  std::optional<EnvMap> project_env;
};

// The time one agent program (and `npx`) may run; tests shorten it.
struct AgentRunLimit {
  std::chrono::milliseconds limit{60'000};
};

// Installs the server into the first configuration of each agent type; the types that took it.
std::vector<std::string> sync_server_to_agents(const std::vector<db::AgentConfig>& configs, const McpServerSpec& spec,
                                               AgentRunLimit limit = {});
void remove_server_from_agents(const std::vector<db::AgentConfig>& configs, std::string_view server_name,
                               const std::optional<std::filesystem::path>& project_dir, AgentRunLimit limit = {});
// Runs an agent program; throws "Failed to run {}: {}" when it cannot start; false (logged) when
// it ran and failed.
bool run_cli_command(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::filesystem::path>& cwd, AgentRunLimit limit = {});
// The project document's recommendations: the entry of the same registry name replaced (adding)
// or dropped (removing), committed to the configuration branch; an unopenable repository is
// skipped.
void update_project_config_mcp_servers(const std::filesystem::path& repo,
                                       const project_config::McpServerRecommendation& entry);
void update_project_config_mcp_servers(const std::filesystem::path& repo, std::string_view registry_name);

// ---- A project's environment and its re-installation ----

// What a project's environment and its re-installation read: the database (none: not open), the
// sessions (for web-app projects) and where the events go. Built from AppState, or from the slots
// a long-lived watcher holds without keeping the state alive.
struct ProjectEnvSources {
  events::EventHub& events;
  std::optional<db::Database> database;
  std::shared_ptr<session_services::SessionManagerApi> sessions;
};
ProjectEnvSources env_sources(state::AppState& app);
EnvMap load_project_env_vars(const ProjectEnvSources& sources, std::string_view project_id);
void resync_project_mcp_servers_for_project(const ProjectEnvSources& sources, std::string_view project_id);
void emit_project_env_changed_and_resync_mcp(const ProjectEnvSources& sources, std::string_view project_id);

std::string get_project_path(state::AppState& app, std::string_view project_id);
std::vector<db::AgentConfig> get_agent_configs(state::AppState& app);
EnvMap load_project_env_vars(state::AppState& app, std::string_view project_id);
void resync_project_mcp_servers_for_project(state::AppState& app, std::string_view project_id);
// "project:env_changed", then the re-installation; a failure is only logged. The form with the
// event hub alone (projects/projects.hpp) emits the event only.
void emit_project_env_changed_and_resync_mcp(state::AppState& app, std::string_view project_id);
using projects::emit_project_env_changed_and_resync_mcp;

// Announces a changed stored file of the project: "project:files_synced" with the project id, and
// for a last path component starting with ".env" (".env", ".env.local", ".envrc") also
// "project:env_changed" with the tool servers re-installed. Never fails.
void emit_copy_pattern_file_changed_events(state::AppState& app, std::string_view project_id,
                                           std::string_view pattern);

// The run limit of the program's agent installations; tests shorten it.
AgentRunLimit& agent_run_limit();

}  // namespace vornelith::agent_setup

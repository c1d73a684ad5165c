// The tool server commands over a real database, a real project repository and stand-in agent
// programs on PATH: what each agent is given, the rows, the project's recommendations, secrets
// masked towards the interface, and the re-installation when a project's environment changes.
#include <gtest/gtest.h>

#include "../agent_setup/fake_agents.hpp"
#include "../environment/git_fixture.hpp"
#include "commands/mcp_servers.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/tool_servers.hpp"
#include "agent_setup/agent_mcp_config.hpp"
#include "agent_setup/mcp_server_sync.hpp"
#include "events/events.hpp"
#include "projects/projects.hpp"
#include "session_services/session_services.hpp"
#include "project_config/loading.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::commands {
namespace {

using codec::Json;
using agent_setup::McpEnvVarValue;

std::string args_of(const std::string& call) { return call.substr(0, call.find(" cwd=")); }

struct FakeSessions : session_services::SessionManagerApi {
  std::vector<session_services::SessionInfo> sessions;
  std::vector<session_services::SessionInfo> list_sessions() const override { return sessions; }
  std::optional<session_services::SessionInfo> get_session(const std::string&) const override { return std::nullopt; }
  void persist_session(const session_services::SessionInfo&) override {}
  void insert_session(const session_services::SessionInfo&) override {}
  void initialize_session_transactional_state(const std::string&) override {}
};

class McpServersTest : public testing::CommandTest {
 protected:
  McpServersTest() : db_(open_database()) {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(tmp_ / "secret.key"));
    // Named so that name order is claude, codex, gemini, opencode.
    for (auto [name, type, program] : {std::tuple{"a", "claude-code", "claude"}, std::tuple{"b", "codex", "codex"},
                                       std::tuple{"c", "gemini-cli", "gemini"}, std::tuple{"d", "opencode", "opencode"}})
      db::create_agent_config(db_, {.name = name, .agent_type = type, .executable_path = agents_.program(program)});
  }
  ~McpServersTest() override { secrets::set_default_vault(nullptr); }

  // A project in a real repository whose document lists `patterns` as copy patterns.
  std::string make_project(const std::vector<std::string>& patterns, bool web_app = false) {
    repo_ = tmp_ / "repo";
    environment::testing::init_repo(repo_);
    std::string yaml = "version: 1\ncopy_patterns:\n";
    for (const auto& p : patterns) yaml += "  - pattern: " + p + "\n";
    environment::testing::write_text(repo_ / ".vorn/project.yaml", yaml);
    environment::testing::git(repo_, {"add", "-A"});
    environment::testing::git(repo_, {"commit", "-qm", "doc"});
    return db::create_project(db_, {.name = "app", .path = repo_.string(), .web_app = web_app}).id;
  }
  void store_env(const std::string& project, const std::string& pattern, const std::string& text) {
    db::upsert_copy_pattern_file(db_, project, pattern, db::Blob(text.begin(), text.end()));
  }
  Json add(Json args) {
    for (const char* key : {"command", "args", "url", "project_id"})
      if (!args.contains(key)) args[key] = nullptr;
    if (!args.contains("env_vars")) args["env_vars"] = Json::array();
    return call("add_custom_mcp_server", args);
  }
  std::vector<std::string> calls_of(const std::string& program) {
    std::vector<std::string> out;
    for (const auto& c : agents_.calls())
      if (c.starts_with(program + " ")) out.push_back(args_of(c));
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : drain()) names.push_back(e.name);
    return names;
  }

  testing::FakeAgents agents_;
  db::Database db_;
  std::filesystem::path repo_;
};

TEST_F(McpServersTest, AStdioServerReachesEveryAgentAsItsCommandLineSays) {
  Json server = add({{"name", "My Server!"},
                     {"transport_type", "stdio"},
                     {"command", "npx"},
                     {"args", {"-y", "pkg"}},
                     {"env_vars", {{{"name", "B"}, {"value", "2"}, {"isSecret", false}},
                                   {{"name", "A"}, {"value", "1"}, {"isSecret", true}}}}});
  EXPECT_EQ(server["registryName"], "vornelith-custom/my-server");
  EXPECT_EQ(server["packageIdentifier"], "npx\n-y\npkg");
  EXPECT_EQ(server["version"], "0.0.0");
  EXPECT_EQ(server["syncedAgents"], Json({"claude-code", "codex", "gemini-cli", "opencode"}));
  EXPECT_EQ(server["envVars"][1]["value"], std::string(kSecretMask));
  std::vector<std::string> keys;
  for (auto it = server.begin(); it != server.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "registryName", "title", "description", "version", "transportType",
                                            "packageIdentifier", "remoteUrl", "repositoryUrl", "iconUrl", "envVars",
                                            "syncedAgents", "projectId", "installedAt"}));
  EXPECT_EQ(calls_of("claude"),
            (std::vector<std::string>{
                "claude [mcp] [remove] [--scope] [user] [vornelith-custom-my-server]",
                "claude [mcp] [add] [--transport] [stdio] [--scope] [user] [-e] [B=2] [-e] [A=1] "
                "[vornelith-custom-my-server] [--] [npx] [-y] [pkg]"}));
  EXPECT_EQ(calls_of("codex"), (std::vector<std::string>{"codex [mcp] [remove] [vornelith-custom-my-server]",
                                                         "codex [mcp] [add] [vornelith-custom-my-server] [--] [npx] [-y] [pkg]"}));
  auto doc = agent_setup::read_json_file(home_.home() / ".config/opencode/opencode.json");
  EXPECT_EQ(doc["mcp"]["vornelith-custom-my-server"].dump(),
            R"({"type":"local","command":"npx","args":["-y","pkg"],"env":{"B":"2","A":"1"}})");
  auto row = db::get_mcp_server(db_, server["id"].get<std::string>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->package_registry_type, "custom");
  EXPECT_EQ(row->registry_data, "{}");
  EXPECT_EQ(row->synced_agents, R"(["claude-code","codex","gemini-cli","opencode"])");
  EXPECT_EQ(agent_setup::decrypt_env_vars(*row->encrypted_env_vars),
            (std::vector<McpEnvVarValue>{{"B", "2", false}, {"A", "1", true}}));
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "mcp_servers:changed");
  EXPECT_EQ(events[0].payload_json, R"({"project_id":null})");
}

TEST_F(McpServersTest, SameNameAndScopeReplacesItsRowAndAFailingInsertKeepsIt) {
  const std::string first = add({{"name", "My Server!"}, {"transport_type", "sse"}, {"url", "https://a"}})["id"];
  const std::string second = add({{"name", "my server"}, {"transport_type", "sse"}, {"url", "https://b"}})["id"];
  auto rows = db::list_mcp_servers(db_, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, second);
  EXPECT_NE(first, second);
  db_.execute("CREATE TRIGGER refuse BEFORE INSERT ON mcp_servers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_NE(error_of("add_custom_mcp_server", {{"name", "my server"}, {"transport_type", "sse"}, {"url", "https://c"},
                                               {"env_vars", Json::array()}}),
            "(no error)");
  rows = db::list_mcp_servers(db_, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, second);
  EXPECT_EQ(rows[0].remote_url, "https://b");
}

TEST_F(McpServersTest, RefusalsComeBeforeAnyAgentRuns) {
  struct Case {
    Json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{"name", ""}, {"transport_type", "stdio"}, {"command", "x"}}, "Internal error: Server name is required"},
      {{{"name", "s"}, {"transport_type", "http"}, {"url", "https://x"}}, "Internal error: Unsupported transport type: http"},
      {{{"name", "s"}, {"transport_type", "stdio"}}, "Internal error: Command is required for stdio transport"},
      {{{"name", "s"}, {"transport_type", "sse"}}, "Internal error: URL is required for remote transport"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["env_vars"] = Json::array();
    EXPECT_EQ(error_of("add_custom_mcp_server", args), c.error);
  }
  EXPECT_TRUE(agents_.calls().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(McpServersTest, RemoteServersAndARefusingAgent) {
  testing::LogCapture log;
  agents_.refuse("claude");
  add({{"name", "local"}, {"transport_type", "stdio"}, {"command", "tool"},
       {"env_vars", {{{"name", "TOKEN"}, {"value", "hunter2-secret"}, {"isSecret", true}}}}});
  EXPECT_TRUE(log.contains("CLI command failed (" + agents_.program("claude") + "): refused:"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
  std::filesystem::remove(agents_.state() / "claude.refuse");
  agents_.refuse("gemini");
  Json server = add({{"name", "remote"}, {"transport_type", "sse"}, {"url", "https://r.example/mcp"},
                     {"env_vars", {{{"name", "K"}, {"value", "v"}, {"isSecret", false}}}}});
  EXPECT_EQ(server["syncedAgents"], Json({"claude-code", "codex", "opencode"}));
  EXPECT_EQ(calls_of("claude").back(),
            "claude [mcp] [add] [--transport] [http] [--scope] [user] [vornelith-custom-remote] [https://r.example/mcp]");
  EXPECT_EQ(calls_of("codex").back(), "codex [mcp] [add] [vornelith-custom-remote] [--url] [https://r.example/mcp]");
}

TEST_F(McpServersTest, ProjectServersResolveReferencesAndRecommendOnlyThem) {
  const std::string project = make_project({".env"});
  store_env(project, ".env", "API_KEY=from-env\nOTHER=o\n");
  Json server = add({{"name", "proj"},
                     {"transport_type", "stdio"},
                     {"command", "node"},
                     {"args", {"server.js"}},
                     {"project_id", project},
                     {"env_vars", {{{"name", "KEY"}, {"value", "${API_KEY}"}, {"isSecret", false}},
                                   {{"name", "TYPED"}, {"value", "t"}, {"isSecret", true}}}}});
  const std::string add_line = calls_of("claude").back();
  EXPECT_NE(add_line.find("[--scope] [project] [-e] [KEY=from-env] [-e] [TYPED=t]"), std::string::npos) << add_line;
  EXPECT_NE(add_line.find("[-e] [API_KEY=from-env]"), std::string::npos) << add_line;
  for (const auto& c : agents_.calls())
    if (c.starts_with("claude ")) {
      EXPECT_NE(c.find(" cwd=" + repo_.string()), std::string::npos) << c;
    }
  EXPECT_EQ(calls_of("codex").back(), "codex [mcp] [add] [vornelith-custom-proj] [--] [node] [server.js]");
  auto stored = db::get_mcp_server(db_, server["id"].get<std::string>());
  EXPECT_EQ(agent_setup::decrypt_env_vars(*stored->encrypted_env_vars)[0].value, "${API_KEY}");
  // The recommendation, committed to the configuration branch, carries only the reference.
  environment::testing::git(repo_, {"rm", "-q", ".vorn/project.yaml"});
  environment::testing::git(repo_, {"commit", "-qm", "gone"});
  auto config = project_config::load_project_config_or_default(repo_);
  ASSERT_EQ(config.mcp_servers.size(), 1u);
  EXPECT_EQ(config.mcp_servers[0].registry_name, "vornelith-custom/proj");
  ASSERT_EQ(config.mcp_servers[0].env_mappings.size(), 1u);
  EXPECT_EQ(config.mcp_servers[0].env_mappings[0].value, "${API_KEY}");
  EXPECT_EQ(call("list_installed_mcp_servers", {{"project_id", project}}).size(), 1u);
  EXPECT_EQ(call("list_installed_mcp_servers", {{"project_id", nullptr}}).size(), 0u);
}

TEST_F(McpServersTest, MaskedSecretsKeepTheirStoredValueAndLegacySealsAreRenewed) {
  // A row sealed by an earlier release under the machine identifier.
  db::NewMcpServer row;
  row.id = "legacy";
  row.registry_name = "vornelith-custom/old";
  row.title = "old";
  row.version = "0.0.0";
  row.transport_type = "stdio";
  row.package_identifier = "tool";
  row.package_registry_type = "custom";
  row.registry_data = "{}";
  row.encrypted_env_vars = base64_encode(
      agent_setup::encrypt_payload(get_machine_id(), R"([{"name":"TOKEN","value":"s3cr3t","isSecret":true}])"));
  db::create_mcp_server(db_, row);
  Json listed = call("list_installed_mcp_servers", {{"project_id", nullptr}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["envVars"][0]["value"], std::string(kSecretMask));
  EXPECT_EQ(listed[0]["envVars"][0]["isSecret"], true);

  call("update_mcp_server_env_vars",
       {{"id", "legacy"}, {"env_vars", {listed[0]["envVars"][0], {{"name", "NEW"}, {"value", "n"}, {"isSecret", false}}}}});
  EXPECT_NE(calls_of("claude").back().find("[-e] [TOKEN=s3cr3t] [-e] [NEW=n]"), std::string::npos);
  const std::string sealed = *db::get_mcp_server(db_, "legacy")->encrypted_env_vars;
  EXPECT_EQ(agent_setup::decrypt_payload(agent_setup::env_vars_key_material(), *base64_decode(sealed)),
            R"([{"name":"TOKEN","value":"s3cr3t","isSecret":true},{"name":"NEW","value":"n","isSecret":false}])");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mcp_servers:changed"}));

  EXPECT_EQ(error_of("update_mcp_server_env_vars",
                     {{"id", "legacy"}, {"env_vars", {{{"name", "OTHER"}, {"value", std::string(kSecretMask)}, {"isSecret", true}}}}}),
            "Internal error: The value of OTHER must be entered again");
}

TEST_F(McpServersTest, UnknownIdsAreNotFoundAndChangeNothing) {
  EXPECT_EQ(error_of("remove_mcp_server", {{"id", "nope"}}), "Not found: MCP server 'nope' not found");
  EXPECT_EQ(error_of("update_mcp_server_env_vars", {{"id", "nope"}, {"env_vars", Json::array()}}),
            "Not found: MCP server 'nope' not found");
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(agents_.calls().empty());
}

TEST_F(McpServersTest, RemovalTakesTheServerOutOfAgentsRowAndRecommendations) {
  const std::string project = make_project({".env"});
  const std::string id = add({{"name", "gone"}, {"transport_type", "sse"}, {"url", "https://g"}, {"project_id", project}})["id"];
  drain();
  agents_.clear_calls();
  call("remove_mcp_server", {{"id", id}});
  EXPECT_EQ(calls_of("claude"), (std::vector<std::string>{"claude [mcp] [remove] [--scope] [project] [vornelith-custom-gone]"}));
  EXPECT_EQ(calls_of("codex"), (std::vector<std::string>{"codex [mcp] [remove] [vornelith-custom-gone]"}));
  EXPECT_FALSE(db::get_mcp_server(db_, id));
  EXPECT_EQ(agent_setup::read_json_file(home_.home() / ".config/opencode/opencode.json")["mcp"].dump(), "{}");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mcp_servers:changed"}));
}

TEST_F(McpServersTest, ProjectEnvironmentFromEnvFilesAndTheWebAppSession) {
  const std::string project = make_project({".env.local", ".env", "config/.env"}, true);
  store_env(project, ".env.local", "SAME=local\nSESSION_URL=mine\n");
  store_env(project, ".env", "SAME=base\nb=1\nA=2\na=3\n");
  store_env(project, "config/.env", "IGNORED=1\n");
  auto sessions = std::make_shared<FakeSessions>();
  session_services::SessionInfo other, first, second;
  other.project_id = "elsewhere";
  other.assigned_port = 1;
  first.project_id = project;
  first.assigned_port = 4100;
  first.subdomain = "brave-fox";
  second = first;
  second.assigned_port = 4200;
  sessions->sessions = {other, first, second};
  {
    std::unique_lock lock(app_.session_manager->mutex);
    app_.session_manager->manager = sessions;
  }
  const auto env = agent_setup::load_project_env_vars(app_, project);
  EXPECT_EQ(env, (agent_setup::EnvMap{{"A", "2"}, {"PORT", "4100"}, {"SAME", "local"}, {"SESSION_URL", "mine"}, {"a", "3"}, {"b", "1"}}));
  EXPECT_EQ(call("list_project_env_var_names", {{"project_id", project}}),
            Json({"A", "PORT", "SAME", "SESSION_URL", "a", "b"}));
  store_env(project, ".env.local", "PORT=80\n");
  const auto again = agent_setup::load_project_env_vars(app_, project);
  EXPECT_EQ(again.at("PORT"), "80");
  EXPECT_EQ(again.at("SESSION_URL"), "https://brave-fox.vorn");
}

TEST_F(McpServersTest, AnEnvironmentChangeReinstallsTheProjectsServers) {
  const std::string project = make_project({".env"});
  store_env(project, ".env", "API_URL=https://one\n");
  const std::string id = add({{"name", "api"}, {"transport_type", "stdio"}, {"command", "tool"}, {"project_id", project},
                              {"env_vars", {{{"name", "U"}, {"value", "${API_URL}/v1"}, {"isSecret", false}}}}})["id"];
  drain();
  store_env(project, ".env", "API_URL=https://two\n");
  agents_.refuse("codex");
  agent_setup::emit_project_env_changed_and_resync_mcp(app_, project);
  EXPECT_NE(calls_of("claude").back().find("[-e] [U=https://two/v1]"), std::string::npos);
  EXPECT_EQ(*db::get_mcp_server(db_, id)->synced_agents, R"(["claude-code","gemini-cli","opencode"])");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"project:env_changed", "mcp_servers:changed"}));

  // A failing re-installation still announces the change, and only logs.
  agent_setup::emit_project_env_changed_and_resync_mcp(app_, "no-such-project");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"project:env_changed"}));
  EXPECT_THROW(call("resync_project_mcp_servers", {{"project_id", "no-such-project"}}), Error);
}

}  // namespace
}  // namespace vornelith::commands

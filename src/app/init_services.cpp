#include "app/init.hpp"

#include <filesystem>

#include <boost/asio/post.hpp>

#include "agent_setup/agent_mcp_config.hpp"
#include "agents/agent_pool.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/port_guard.hpp"
#include "common/runtime.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "environment/git_credentials.hpp"
#include "environment/tool_manager_env.hpp"
#include "events/events.hpp"
#include "mcp/server.hpp"
#include "mcp/token.hpp"
#include "process/process_manager.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "session_services/sandboxed_launch.hpp"

// Start-up's services: the session manager, the tool server and the agents.
namespace vornelith::app {
namespace {

auto logger() { return log::get("vornelith::app"); }

}  // namespace

void start_session_manager(state::AppState& app, const std::filesystem::path& data_dir) {
  auto manager = std::make_shared<session::SessionManager>(app.agent_pool, app.database_slot,
                                                           app.version_manager_resolver, app.processes, data_dir);
  manager->set_app_handle(app.events);
  manager->set_git_auth_lookup(app.project_git_auth);
  manager->set_run_confiner([&app](const session_services::SessionInfo& session, std::string_view run,
                                   const std::filesystem::path& dir, ProcessOptions& options) {
    return session_services::sandboxed_launch::confine_run(app, session, run, dir, options);
  });
  try {
    manager->load_sessions_from_db();
  } catch (const std::exception& e) {
    logger()->warn("Failed to load sessions from database: {}", e.what());
  }
  {
    std::unique_lock lock(app.session_manager->mutex);
    app.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
  }
  app.set_session_service(std::move(manager));
}

bool start_tool_server(state::AppState& app, uint16_t port) {
  mcp::ServerOptions options;
  options.app = app;
  options.port = port;
  options.reap_own_holder = [](uint16_t p) { return port_guard::try_reap_own_port_holder(p, port_guard::PortProtocol::Tcp); };
  options.conflict_message = [](uint16_t p) {
    return port_guard::port_conflict_message(mcp::kServiceName, p, port_guard::PortProtocol::Tcp);
  };
  std::shared_ptr<mcp::McpHttpServer> server = mcp::McpHttpServer::start(std::move(options));
  if (!server) return false;
  mcp::replace_server(app, std::move(server));
  return true;
}

void stop_tool_server(state::AppState& app) { mcp::clear_server(app); }

std::optional<std::string> agent_program(std::string_view agent_type) {
  if (agent_type == "claude-code") return "claude";
  if (agent_type == "codex") return "codex";
  if (agent_type == "opencode") return "opencode";
  if (agent_type == "gemini-cli") return "gemini";
  return std::nullopt;
}

void register_agents(state::AppState& app, const db::Database& db, const CommandResolver& resolve) {
  for (const auto& config : db::list_agent_configs(db)) {
    auto program = agent_program(config.agent_type);
    std::error_code ec;
    if (!program || (!config.executable_path.empty() && std::filesystem::is_regular_file(config.executable_path, ec))) {
      app.agent_pool->register_agent(config.id, config.agent_type);
      continue;
    }
    auto found = resolve(*program);
    if (!found) {
      logger()->warn("Agent {} ({}) executable not found at {} and not available on PATH; marking unavailable",
                     config.id, config.agent_type, config.executable_path);
      continue;
    }
    if (*found != config.executable_path) {
      logger()->info("Refreshed executable path for {}: {} -> {}", config.agent_type, config.executable_path, *found);
      db::UpdateAgentConfig update;
      update.executable_path = *found;
      try {
        db::update_agent_config(db, config.id, update);
      } catch (...) {
        logger()->warn("Failed to update executable path for {}: {}", config.id,
                       to_error(std::current_exception()).display());
      }
    }
    app.agent_pool->register_agent(config.id, config.agent_type);
  }
}

void start_agent_tool_registration(state::AppState& app, const std::filesystem::path& data_dir, uint16_t port) {
  agent_setup::AgentMcpContext context;
  context.port = port;
  try {
    context.token = mcp::installation_token(data_dir);
  } catch (const std::exception& e) {
    logger()->warn("Agents cannot be told the tool server: {}", e.what());
    return;
  }
  auto settings = std::make_shared<agent_setup::AgentMcpConfig>(std::move(context));
  app.agent_tool_settings = settings;
  std::vector<agents::AgentProgram> programs;
  try {
    for (const auto& config : db::list_agent_configs(app.database()))
      programs.push_back({config.agent_type, config.executable_path, config.auto_approve_tools});
  } catch (...) {
    return;
  }
  // The agent programs may take a while; nobody waits for them.
  auto rt = app.runtime.lock();
  if (!rt) return;
  boost::asio::post(rt->blocking(), [settings, programs = std::move(programs)] {
    settings->ensure_user_mcp_configs(programs);
  });
}

}  // namespace vornelith::app

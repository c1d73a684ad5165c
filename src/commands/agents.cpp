#include "commands/agents.hpp"

#include <boost/asio/post.hpp>

#include "agents/agent_pool.hpp"
#include "agents/presets.hpp"
#include "agents/tool_settings.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "events/events.hpp"

namespace vornelith::commands {

namespace {

auto logger() { return log::get("vornelith::agents"); }

// Changing an agent program's settings may start that program, so it runs on the blocking pool and
// the command does not wait for it; a failure is only logged. Without a runtime (before the program
// has made one) it runs here.
void run_agent_settings_work(state::AppState& app, std::function<void()> work) {
  if (auto rt = app.runtime.lock()) {
    boost::asio::post(rt->blocking(), std::move(work));
  } else {
    work();
  }
}

Json get_available_agents(state::AppState&) { return codec::encode(agents::available_agents()); }

Json get_agent_config(state::AppState& app, std::string id) {
  return codec::encode(db::get_agent_config(app.database(), id));
}

Json list_agent_configs(state::AppState& app) {
  return codec::encode(db::list_agent_configs(app.database()));
}

Json create_agent_config(state::AppState& app, db::CreateAgentConfig input) {
  // One configuration per agent type: an existing one comes back unchanged and is still
  // registered, set up and announced, so a repeated creation repairs a half-done earlier one.
  db::AgentConfig config = db::create_agent_config(app.database(), input);
  app.agent_pool->register_agent(config.id, config.agent_type);
  run_agent_settings_work(app, [tools = app.agent_tool_settings, type = config.agent_type,
                                exe = config.executable_path] {
    try {
      tools->ensure_tool_server(type, exe);
    } catch (...) {
      logger()->warn("Failed to ensure MCP config for {}: {}", type, current_error_chain());
    }
  });
  events::emit_event(*app.events, "agent_configs:created", config);
  return codec::encode(config);
}

Json update_agent_config(state::AppState& app, std::string id, db::UpdateAgentConfig update) {
  db::AgentConfig config = db::update_agent_config(app.database(), id, update);
  if (update.auto_approve_tools) {
    run_agent_settings_work(app, [tools = app.agent_tool_settings, type = config.agent_type,
                                  exe = config.executable_path, on = *update.auto_approve_tools] {
      try {
        tools->set_tool_auto_approval(type, exe, on);
      } catch (...) {
        logger()->warn("Failed to update tool auto-approval for {}: {}", type,
                       current_error_chain());
      }
    });
  }
  events::emit_event(*app.events, "agent_configs:updated", config);
  return codec::encode(config);
}

// The agent program's own settings and the agent pool are left as they are.
void delete_agent_config(state::AppState& app, std::string id) {
  if (!db::delete_agent_config(app.database(), id)) throw Error::not_found("Agent config not found: " + id);
  events::emit_event(*app.events, "agent_configs:deleted", Json{{"id", id}});
}

}  // namespace

void register_agent_commands(CommandTable& table) {
  table.add("get_available_agents", get_available_agents);
  table.add("get_agent_config", get_agent_config, {"id"});
  table.add("list_agent_configs", list_agent_configs);
  table.add("create_agent_config", create_agent_config, {"config"});
  table.add("update_agent_config", update_agent_config, {"id", "update"});
  table.add("delete_agent_config", delete_agent_config, {"id"});
}

}  // namespace vornelith::commands

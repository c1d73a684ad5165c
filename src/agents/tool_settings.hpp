#pragma once
// What a change of an agent configuration asks of the agent program's own settings: the built-in
// tool server listed there, and its tools approved without asking or not. The default does
// nothing (tests and programs without a tool server); start-up puts the agent tool configuration
// (agent_setup::AgentMcpConfig) in its place. Each call
// blocks (it may run the agent program) and throws on failure; callers run it off the command.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::agents {

// An agent configuration as far as its program's own settings go.
struct AgentProgram {
  std::string agent_type;
  std::string executable_path;
  // The configuration's option: Codex and Gemini CLI keep the approval inside the server's entry,
  // which their `mcp add` writes anew without it.
  bool auto_approve_tools = false;
};

class AgentToolSettings {
 public:
  virtual ~AgentToolSettings() = default;
  virtual void ensure_tool_server(const std::string& /*agent_type*/, const std::string& /*executable_path*/) {}
  virtual void set_tool_auto_approval(const std::string& /*agent_type*/, const std::string& /*executable_path*/,
                                      bool /*on*/) {}
  // At exit: the built-in tool server's entry taken out of the user-level settings of each
  // distinct agent type among `programs`; failures are logged, never thrown.
  virtual void remove_user_mcp_configs(const std::vector<AgentProgram>& /*programs*/) {}
  // At start-up: the built-in tool server registered in each distinct agent type among
  // `programs`; failures are logged, never thrown.
  virtual void ensure_user_mcp_configs(const std::vector<AgentProgram>& /*programs*/) {}
  // The built-in tool server's entry in a sandboxed session's own settings directory of the agent
  // (`dir`, as the agent's variable names it), written without running the agent, which would
  // read what the sandboxed agent wrote there; failures are logged, never thrown.
  virtual void register_in_own_settings(const std::string& /*agent_type*/, const std::filesystem::path& /*dir*/) {}
};

// The agent processes' variable that holds the tool server's token: every registration names it
// and none holds the token itself.
inline constexpr std::string_view kToolServerTokenVar = "VORNELITH_MCP_TOKEN";

}  // namespace vornelith::agents

#pragma once
// What a change of an agent configuration asks of the agent program's own settings: the built-in
// tool server listed there, and its tools approved without asking or not. The default does
// nothing (tests and programs without a tool server); start-up puts the agent tool configuration
// (domain::AgentMcpConfig) in its place. Each call
// blocks (it may run the agent program) and throws on failure; callers run it off the command.

#include <string>
#include <vector>

namespace vornelith::agents {

// An agent configuration as far as its program's own settings go.
struct AgentProgram {
  std::string agent_type;
  std::string executable_path;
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
};

}  // namespace vornelith::agents

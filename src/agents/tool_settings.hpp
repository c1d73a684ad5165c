#pragma once
// What a change of an agent configuration asks of the agent program's own settings: the built-in
// tool server listed there, and its tools approved without asking or not. The tool server does not
// exist yet, so the default does nothing; its area will replace this object in AppState. Each call
// blocks (it may run the agent program) and throws on failure; callers run it off the command.

#include <string>

namespace vornelith::agents {

class AgentToolSettings {
 public:
  virtual ~AgentToolSettings() = default;
  virtual void ensure_tool_server(const std::string& /*agent_type*/, const std::string& /*executable_path*/) {}
  virtual void set_tool_auto_approval(const std::string& /*agent_type*/, const std::string& /*executable_path*/,
                                      bool /*on*/) {}
};

}  // namespace vornelith::agents

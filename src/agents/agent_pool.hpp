#pragma once
// The agent configurations that can run in this installation, each with its agent type. Filled at
// start-up with the configurations whose program was found and by creating a configuration;
// nothing is kept between runs.

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vornelith::agents {

class AgentPool {
 public:
  // Replaces the type of an id registered before.
  void register_agent(const std::string& config_id, const std::string& agent_type);
  // The id itself when registered, else some registered configuration of that agent type.
  std::optional<std::string> find_agent(const std::string& config_id, const std::string& agent_type) const;
  bool is_agent_available(const std::string& config_id, const std::string& agent_type) const;
  // The type registered for exactly this id.
  std::optional<std::string> agent_type_of(const std::string& config_id) const;
  // At shutdown: forgets every entry.
  void shutdown_all();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> agents_;
};

}  // namespace vornelith::agents

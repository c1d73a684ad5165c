#include "agents/agent_pool.hpp"

#include <mutex>

namespace vornelith::agents {

void AgentPool::register_agent(const std::string& config_id, const std::string& agent_type) {
  std::unique_lock lock(mutex_);
  agents_[config_id] = agent_type;
}

std::optional<std::string> AgentPool::find_agent(const std::string& config_id, const std::string& agent_type) const {
  std::shared_lock lock(mutex_);
  if (agents_.count(config_id)) return config_id;
  for (const auto& [id, type] : agents_) {
    if (type == agent_type) return id;
  }
  return std::nullopt;
}

bool AgentPool::is_agent_available(const std::string& config_id, const std::string& agent_type) const {
  return find_agent(config_id, agent_type).has_value();
}

std::optional<std::string> AgentPool::agent_type_of(const std::string& config_id) const {
  std::shared_lock lock(mutex_);
  auto it = agents_.find(config_id);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

void AgentPool::shutdown_all() {
  std::unique_lock lock(mutex_);
  agents_.clear();
}

}  // namespace vornelith::agents

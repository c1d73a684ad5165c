#include "agents/presets.hpp"

#include "agents/command_resolution.hpp"

namespace vornelith::agents {

std::vector<AgentPreset> available_agents(const std::vector<std::filesystem::path>& system_dirs) {
  std::vector<AgentPreset> out;
  for (const auto& p : kAgentPresets) {
    auto found = resolve_command(std::string(p.program), kLoginShellTimeout, system_dirs);
    out.push_back({.id = std::string(p.id),
                   .name = std::string(p.name),
                   .description = std::string(p.description),
                   .command = found ? *found : std::string(p.program),
                   .args = {},
                   .available = found.has_value()});
  }
  return out;
}

}  // namespace vornelith::agents

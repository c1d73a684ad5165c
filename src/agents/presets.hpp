#pragma once
// The agent programs offered to the user when creating an agent configuration, each marked with
// whether its program is installed here.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/command_resolution.hpp"
#include "common/codec.hpp"

namespace vornelith::agents {

struct AgentPreset {
  std::string id;  // the agent type that configurations made from it store
  std::string name;
  std::string description;
  std::string command;             // the found executable, else the bare program name
  std::vector<std::string> args;   // always empty for the presets
  bool available = false;          // whether the program was found

  bool operator==(const AgentPreset&) const = default;
  static constexpr std::string_view kRecordName = "AgentPreset";
  static constexpr auto fields() {
    using codec::field;
    using P = AgentPreset;
    return codec::field_list(field("id", &P::id), field("name", &P::name), field("description", &P::description),
                           field("command", &P::command), field("args", &P::args),
                           field("available", &P::available));
  }
};

struct PresetEntry {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view program;  // looked up with resolve_command
};

// In the order the interface lists them. Gemini CLI is a known agent type but has no preset.
inline constexpr PresetEntry kAgentPresets[] = {
    {"claude-code", "Claude Code", "Anthropic's Claude Code agent", "claude"},
    {"codex", "OpenAI Codex", "OpenAI Codex coding agent", "codex"},
    {"opencode", "OpenCode", "OpenCode AI coding agent", "opencode"},
};

// Every preset with its program looked up, one after the other (each may ask the login shell),
// `system_dirs` the fixed directories of that search. Never fails.
std::vector<AgentPreset> available_agents(
    const std::vector<std::filesystem::path>& system_dirs = system_search_dirs());

}  // namespace vornelith::agents

#pragma once
// A sandboxed session's own settings directory for its agent program, named to the agent through
// the agent's own variable (CLAUDE_CONFIG_DIR, CODEX_HOME, GEMINI_CLI_HOME, OPENCODE_CONFIG_DIR).
// It is seeded from the user's settings when it is first made (the tool server's registration
// with them); the sign-in files are hard links to the user's, so that a token the agent refreshes
// is the user's too; the conversation stores stay the user's, so that checkpoints find them.
// Everything that can carry a command (settings, hooks, plugins, tool-server entries) that the
// sandboxed agent writes stays in this directory, which no run outside the sandbox reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::session_services::private_agent_settings {

struct PrivateSettings {
  std::filesystem::path dir;                     // the agent's own settings directory: full access
  std::map<std::string, std::string> env;        // the agent's variable naming it, and the caches
  std::vector<std::filesystem::path> shared_dirs;  // the user's conversation stores: full access
};

// <data dir>/agent-settings/<session id>: every agent's directory of the session, removed with it.
std::filesystem::path session_dir(const std::filesystem::path& data_dir, std::string_view session_id);
// session_dir/<agent type>
std::filesystem::path settings_dir(const std::filesystem::path& data_dir, std::string_view session_id,
                                   std::string_view agent_type);

// Makes (on first use: seeded in a fresh directory, then moved into place) the session's settings
// directory for an agent of `agent_type`, and links the user's sign-in files that it lacks.
// Nothing for an agent type without settings of its own. Throws Error when the directory cannot be
// made or the session id is not a plain name.
std::optional<PrivateSettings> prepare(const std::filesystem::path& data_dir, std::string_view session_id,
                                       std::string_view agent_type);

}  // namespace vornelith::session_services::private_agent_settings

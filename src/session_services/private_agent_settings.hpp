#pragma once
// A sandboxed session's own settings directory for its agent program, named to the agent through
// the agent's own variable (CLAUDE_CONFIG_DIR, CODEX_HOME, GEMINI_CLI_HOME, OPENCODE_CONFIG_DIR).
// It is seeded from the user's settings when it is first made (the tool server's registration
// with them; of Claude Code's state file and Gemini CLI's settings the user's own tool servers
// without their `env`, `headers` and OAuth client secret, where their secrets lie); the sign-in files are the session's own copies of the user's, taken at each start
// and carried back only as a renewed sign-in of the same account (sign_in_copies.hpp), so that no
// file the agent writes is one of the user's. Its conversations are its own too (Claude Code's projects/, Codex's
// sessions/, OpenCode's data and state below .local/), as are its caches (.cache, .npm): nothing
// the agent writes lands in a store the user's unconfined agents or other sessions read. The
// program reads and writes in this directory only beneath it with no link followed
// (common/beneath.hpp); a link the agent left there is left alone and logged.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::session_services::private_agent_settings {

// A line for the session's log (sign_in_copies::Copies::tell).
using Tell = std::function<void(const std::string&)>;

struct PrivateSettings {
  std::filesystem::path dir;               // the agent's own settings directory: full access
  std::map<std::string, std::string> env;  // the agent's variable naming it, its data and caches
};

// Whether agents of the type get a settings directory of their own.
bool has_own_settings(std::string_view agent_type);

// <data dir>/agent-settings/<session id>: every agent's directory of the session, removed with it.
std::filesystem::path session_dir(const std::filesystem::path& data_dir, std::string_view session_id);
// session_dir/<agent type>
std::filesystem::path settings_dir(const std::filesystem::path& data_dir, std::string_view session_id,
                                   std::string_view agent_type);

// Makes (on first use: seeded in a fresh directory, then moved into place) the session's settings
// directory for an agent of `agent_type`, and takes its copies of the user's sign-in files anew
// (sign_in_copies::take: what the session changed carried back first, what the user should know
// of it to `tell`). A session's Claude Code state or Gemini CLI settings made before hold no `env`
// or `headers` of the user's tool servers after its first such start.
// Nothing for an agent type without settings of its own. Throws Error when the directory cannot be
// made or the session id is not a plain name.
//
// A directory made before the conversation stores were the session's own links them to the
// user's: given the session's `worktree` (the agent's own start there), the link is replaced by a
// directory and the session's conversations of that worktree are copied in from the user's store
// once (Claude Code's project directory of the worktree, Codex's rollouts begun in it).
std::optional<PrivateSettings> prepare(const std::filesystem::path& data_dir, std::string_view session_id,
                                       std::string_view agent_type,
                                       const std::optional<std::filesystem::path>& worktree = {},
                                       const Tell& tell = {});

// Watches the session's sign-in copies for an agent of `agent_type` while the holder lives, each
// renewed sign-in of the user's account carried back shortly after the agent writes it, and once
// more when the last holder goes (sign_in_copies::watch); nothing for an agent type without
// settings of its own or an id that is not a plain name.
std::shared_ptr<void> watch_sign_in(const std::filesystem::path& data_dir, std::string_view session_id,
                                    std::string_view agent_type, const Tell& tell = {});

// A file that lists tool servers as a sandboxed session gets it (Claude Code's state file
// `.claude.json`, Gemini CLI's `settings.json`): the user's, its account state and every setting
// kept, each tool server's `env`, `headers` and `oauth.clientSecret` left out (the program's own server is registered
// again after). Nothing when it is no JSON object.
std::optional<std::string> servers_without_secrets(std::string_view user_file);

}  // namespace vornelith::session_services::private_agent_settings

#pragma once
// The built-in tool server in the agent programs' own user settings, where and as each program
// reads them: registered at start-up and when an agent configuration is created, removed at exit,
// and its tools approved without asking when the user turns that on. Claude Code, Gemini CLI and
// Codex are driven through their `mcp` command lines (whether an entry is current is read from
// their own files), OpenCode through its `opencode.json`. No entry holds the token: each names
// the variable that carries it in the agents' processes.
//
// Every call blocks (agent programs run to their end or their time limit); callers run it on the
// blocking pool. Failures are internal `Error`s; neither the token nor any value is ever logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tool_settings.hpp"
#include "common/codec.hpp"
#include "common/subprocess.hpp"

namespace vornelith::agent_setup {

inline constexpr std::string_view kBuiltinToolServerName = "vornelith";
using agents::kToolServerTokenVar;
inline constexpr std::chrono::milliseconds kAgentProgramLimit{60'000};

// Where the agents reach the built-in tool server, and how long one agent program may run.
struct AgentMcpContext {
  uint16_t port = 45007;
  std::string token;
  std::chrono::milliseconds program_limit = kAgentProgramLimit;
};

// "http://localhost:{port}/mcp"
std::string builtin_server_address(uint16_t port);

// Runs an agent program (argument vector, empty input, both outputs captured) within `limit`,
// without the token variable in its environment (an agent that saves its expanded settings would
// write the token back). Throws the internal Error "Failed to run {program}: {cause}" when it
// cannot be started; a time-out comes back as an unsuccessful result whose standard error says so.
// `at_our_end` says what becomes of it when this process ends first.
ProcessResult run_agent_program(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& cwd, std::chrono::milliseconds limit,
                                ProcessOptions::AtOurEnd at_our_end = ProcessOptions::AtOurEnd::Kill);

void ensure_user_mcp_configs(const std::vector<agents::AgentProgram>& programs, const AgentMcpContext& ctx);
void ensure_user_mcp_config(const std::string& agent_type, const std::string& executable, const AgentMcpContext& ctx);
void remove_user_mcp_configs(const std::vector<agents::AgentProgram>& programs, const AgentMcpContext& ctx);

// What an agent's own file holds under the built-in server's name.
enum class Registration { Missing, Stale, Current };
// From the file each command-line agent reads ("claude-code", "gemini-cli", "codex"); a file that
// cannot be read or parsed counts as missing, and the agent's own command decides.
Registration cli_registration(const std::string& agent_type, const AgentMcpContext& ctx);
// The idempotent registration: current -> nothing run; stale -> removal, then `add_args`;
// missing -> `add_args`.
void ensure_via_cli(const std::string& agent_type, const std::string& executable,
                    const std::vector<std::string>& add_args, const AgentMcpContext& ctx);
// `mcp remove` at the user scope, only when the agent's file holds the entry; a refusal is a
// warning. The removal is left to finish when this process ends before it (the exit's time limit
// on a loaded machine): killed half-way, it would leave the entry in the user's file.
void remove_via_cli(const std::string& agent_type, const std::string& executable, const AgentMcpContext& ctx);
void remove_opencode();

// $XDG_CONFIG_HOME/opencode, else <home>/.config/opencode; none without either.
std::optional<std::filesystem::path> opencode_config_dir();
// $CLAUDE_CONFIG_DIR, else <home>/.claude: settings.json and backups/ live there.
std::optional<std::filesystem::path> claude_code_config_dir();
std::optional<std::filesystem::path> claude_code_settings_path();
// Claude Code's own state with its user-scope tool servers: $CLAUDE_CONFIG_DIR/.claude.json,
// else <home>/.claude.json.
std::optional<std::filesystem::path> claude_code_state_path();
// $GEMINI_CLI_HOME/.gemini/settings.json, else <home>/.gemini/settings.json.
std::optional<std::filesystem::path> gemini_cli_settings_path();
std::optional<std::filesystem::path> codex_config_path();

// A missing file reads as an empty object; one that cannot be read or is not JSON throws, so
// that nobody writes over it.
codec::Json read_json_file(const std::filesystem::path& path);
// Two-space indentation, members in their order, no final newline; written atomically, a new
// file 0600 in new 0700 directories, an existing file keeping its mode (and, behind a symbolic
// link, written where the link points).
void write_json_file(const std::filesystem::path& path, const codec::Json& value);
// Writes text the same way (used for opencode.json and the Codex config).
void write_settings_text(const std::filesystem::path& path, std::string_view text);
// opencode.json written as above; "Failed to serialize opencode config: {}" or "Failed to write
// opencode config: {}".
void write_opencode_config(const std::filesystem::path& file, const codec::Json& doc);
// Removes a member of an object, the last member taking its place; false when absent.
bool swap_remove_member(codec::Json& object, std::string_view key);

void ensure_tool_auto_approval(const std::string& agent_type);
void remove_tool_auto_approval(const std::string& agent_type);

// The Codex config.toml edits, on the text: everything not touched stays byte for byte, and the
// result is checked to read back as exactly the intended document. Enabling sets
// `default_tools_approval_mode = "approve"` in the `[mcp_servers.vornelith]` entry, which must
// exist (an entry without its address stops Codex from starting); disabling takes the key out
// of the entries of `vornelith` and `vornelith-dev`. Both drop the `[apps]` entries an earlier
// release wrote. Throw the internal Error on text that is not TOML or whose entries are of the
// wrong kind.
std::string codex_enable_auto_approval(std::string_view text);
std::string codex_disable_auto_approval(std::string_view text);

// The agents' settings as the rest of the program asks for them.
class AgentMcpConfig : public agents::AgentToolSettings {
 public:
  explicit AgentMcpConfig(AgentMcpContext ctx) : ctx_(std::move(ctx)) {}
  void ensure_tool_server(const std::string& agent_type, const std::string& executable_path) override;
  void set_tool_auto_approval(const std::string& agent_type, const std::string& executable_path, bool on) override;
  void remove_user_mcp_configs(const std::vector<agents::AgentProgram>& programs) override;
  void ensure_user_mcp_configs(const std::vector<agents::AgentProgram>& programs) override;
  void register_in_own_settings(const std::string& agent_type, const std::filesystem::path& dir) override;

 private:
  AgentMcpContext ctx_;
};

}  // namespace vornelith::agent_setup

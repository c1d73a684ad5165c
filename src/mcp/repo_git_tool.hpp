#pragma once
// `repo_git`: one read-only git command in the repository of the session's project, run with the
// program's rights outside the agent's sandbox. So only inspecting subcommands run, and no argument
// may point git at another repository or directory, run another program, write a file, read a file
// the agent names or take configuration. The command runs with standard input on /dev/null and a
// time limit of 30 s (its process group is killed and reaped when it passes).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::repo_git_tool {

inline constexpr size_t kOutputLimit = 262'144;

// Nothing when the list (never empty) may run, else the reason of the refusal.
std::optional<std::string> validate_repo_git_args(const std::vector<std::string>& args);

boost::asio::awaitable<JsonRpcResponse> handle_repo_git(std::optional<Json> arguments, std::optional<Json> id,
                                                        state::AppState app);

}  // namespace vornelith::mcp::repo_git_tool

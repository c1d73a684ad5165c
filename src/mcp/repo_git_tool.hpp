#pragma once
// `repo_git`: one read-only git command in the repository of the session's project, run with the
// program's rights (a sandboxed session's run is confined like its agent, the checkout readable).
// So only inspecting subcommands run, the arguments are read as git reads them (clusters of short
// options, abbreviations, values in the next element), and none may point git at another
// repository or directory, run another program, write a file, read a file outside the checkout or
// take configuration. The command runs with standard input on /dev/null, `cat` as pager, no
// monitor, hooks, diff driver's command or text conversion, and a time limit of 30 s (its process
// group is killed and reaped when it passes).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/repo_git_args.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::repo_git_tool {

inline constexpr size_t kOutputLimit = 262'144;

boost::asio::awaitable<JsonRpcResponse> handle_repo_git(std::optional<Json> arguments, std::optional<Json> id,
                                                        state::AppState app);

}  // namespace vornelith::mcp::repo_git_tool

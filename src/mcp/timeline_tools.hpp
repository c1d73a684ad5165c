#pragma once
// The session's checkpoints as an agent sees them: `timeline_graph` (every checkpoint of every
// line with its parent, and the one the session stands on) and `get_checkpoint_semantic_diff`
// (what another tip would bring into the current line, by syntax, against their merge base).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"
#include "mcp/workspace_tools.hpp"

namespace vornelith::mcp::timeline_tools {

boost::asio::awaitable<JsonRpcResponse> handle_timeline_graph(std::optional<Json> arguments, std::optional<Json> id,
                                                              state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_get_checkpoint_semantic_diff(std::optional<Json> arguments,
                                                                            std::optional<Json> id,
                                                                            state::AppState app);

// The job of `get_checkpoint_semantic_diff`, on the session store's bare repository.
workspace_tools::WorkerOutcome checkpoint_semantic_diff_job(const std::string& source_id,
                                                            const std::string& bare_repo_path,
                                                            const std::string& short_sid);

}  // namespace vornelith::mcp::timeline_tools

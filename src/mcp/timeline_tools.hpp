#pragma once
// The session's checkpoints as an agent sees them: `timeline_graph` (every checkpoint of every
// line with its parent, and the one the session stands on) and `get_checkpoint_semantic_diff`
// (what another tip would bring into the current line, by syntax, against their merge base), and
// `timeline_log`, one line per checkpoint, newest first.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"
#include "mcp/workspace_tools.hpp"

namespace vornelith::mcp::timeline_tools {

// `limit` of `timeline_log`: a JSON integer that fits 64 bits, else 20; then clamped to 1..1000.
int64_t read_log_limit(const std::optional<Json>& arguments);

boost::asio::awaitable<JsonRpcResponse> handle_timeline_log(std::optional<Json> arguments, std::optional<Json> id,
                                                            state::AppState app);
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

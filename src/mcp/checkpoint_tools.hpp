#pragma once
// The checkpoint tools an agent saves its session with: `create_checkpoint` (and its second name
// `create_snapshot`) only proposes a checkpoint, which the user confirms in the interface;
// `save_wip_checkpoint` saves a local work-in-progress capture beside the session's line at once.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::checkpoint_tools {

boost::asio::awaitable<JsonRpcResponse> handle_create_snapshot(std::optional<Json> arguments, std::optional<Json> id,
                                                               state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_save_wip_checkpoint(std::optional<Json> arguments,
                                                                   std::optional<Json> id, state::AppState app);

}  // namespace vornelith::mcp::checkpoint_tools

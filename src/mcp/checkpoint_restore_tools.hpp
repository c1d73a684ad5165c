#pragma once
// The two tools that change an agent's checkpoints: `restore_checkpoint` (the session's worktree,
// agent history and recording put at a checkpoint, through the restore service the interface's
// command uses too) and `create_merge_checkpoint` (the worktree saved as a merge checkpoint on
// the current tip, recording the source whose changes the agent folded in by hand).

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::checkpoint_tools {

boost::asio::awaitable<JsonRpcResponse> handle_restore_checkpoint(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_create_merge_checkpoint(std::optional<Json> arguments,
                                                                       std::optional<Json> id, state::AppState app);

}  // namespace vornelith::mcp::checkpoint_tools

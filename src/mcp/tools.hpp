#pragma once
// The tool dispatcher: every `tools/call` of the tool server comes here with the request's id, the
// tool name, the arguments and the application handle, and leaves with the complete response.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/protocol.hpp"

namespace vornelith::mcp {

// The 35 names a call may use: the 34 of the catalogue and `create_snapshot`, the second name of
// `create_checkpoint`. Compared byte for byte.
bool is_routed_tool(std::string_view name);

// An unknown name (the empty one included) is -32602 "Unknown tool: <name>". A routed name is
// answered by its handler; until the handlers exist, with a failed tool result "Tool <name> is not
// available yet".
boost::asio::awaitable<JsonRpcResponse> dispatch_tool_call(std::optional<Json> id, std::string name,
                                                           std::optional<Json> arguments, state::AppState app);

// A tool result: {"content":[{"type":"text","text":...}]} with "isError": true for a failure.
Json tool_result(std::string text, bool is_error);

}  // namespace vornelith::mcp

#pragma once
// The tool dispatcher: every `tools/call` of the tool server comes here with the request's id, the
// tool name, the arguments and the application handle, and leaves with the complete response.
//
// The routing table (tools.cpp) holds the 35 names a call may use, the 34 of the catalogue and
// `create_snapshot`, the second name of `create_checkpoint`, each with its handler
// (tool_contract.hpp). A tool whose handler is not built yet has none: its calls get a failed tool
// result "Tool <name> is not available yet". To add a tool, write its handler in the tool module of
// its theme and put it into its row of the table.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/protocol.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp {

// The handler of a routed name (nullptr while it is not built), compared byte for byte; none for
// any other name.
std::optional<ToolHandler> find_tool(std::string_view name);
bool is_routed_tool(std::string_view name);

// An unknown name (the empty one included) is -32602 "Unknown tool: <name>", the arguments unread.
// A routed name is answered by its handler, whose response comes back unchanged.
boost::asio::awaitable<JsonRpcResponse> dispatch_tool_call(std::optional<Json> id, std::string name,
                                                           std::optional<Json> arguments, state::AppState app);

}  // namespace vornelith::mcp

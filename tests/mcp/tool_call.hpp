#pragma once
// One tool call straight through the dispatcher, on an io_context of the test's own.

#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/tools.hpp"

namespace vornelith::testing {

inline mcp::JsonRpcResponse call_tool(const state::AppState& app, std::string name, std::optional<mcp::Json> arguments,
                                      std::optional<mcp::Json> id = mcp::Json(1)) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, mcp::dispatch_tool_call(std::move(id), std::move(name), std::move(arguments), app),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

// The response as the wire carries it.
inline std::string call_text(const state::AppState& app, std::string name, std::optional<mcp::Json> arguments,
                             std::optional<mcp::Json> id = mcp::Json(1)) {
  return mcp::to_json_text(call_tool(app, std::move(name), std::move(arguments), std::move(id)));
}

// Arguments from JSON text; "" for none.
inline std::optional<mcp::Json> args(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return mcp::Json::parse(text);
}

// The text of a tool result (empty for a JSON-RPC error).
inline std::string result_text(const mcp::JsonRpcResponse& r) {
  return r.result ? (*r.result)["content"][0]["text"].get<std::string>() : std::string();
}

}  // namespace vornelith::testing

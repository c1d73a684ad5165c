#pragma once
// What the tool server answers to one HTTP request, HTTP/1.1 and HTTP/2 alike: the checks on the
// request head in their order (method, Origin, Host, path, token), then, once the body is read,
// the JSON-RPC message decoded, run through the method table and answered. No I/O here: the
// connections (connection.hpp) read and write.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/protocol.hpp"
#include "mcp/request.hpp"
#include "state/app_state.hpp"

namespace vornelith::mcp {

// What every request of one server shares, read-only.
struct HandlerContext {
  state::AppState app;
  std::string token;  // the installation token every request must carry
  uint16_t port = 0;  // the listening port, the one a Host header may name
  RequestLimits limits;
  ToolCallFn call_tool;
  // What answers a body that passed the checks; empty: answer_body. The benchmark's yardstick
  // puts stored answers here to measure the same connections without our JSON-RPC work.
  std::function<boost::asio::awaitable<HttpReply>(std::string, std::shared_ptr<const HandlerContext>)> answer;
};

}  // namespace vornelith::mcp

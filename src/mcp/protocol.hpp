#pragma once
// The JSON-RPC 2.0 envelope of the tool server as agents speak it over HTTP, the method table and
// the `initialize` answer with the instructions every agent receives.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/codec.hpp"
#include "state/app_state.hpp"

namespace vornelith::mcp {

using codec::Json;

// One message read from a request body. `id` and `params`: absent and null are the same (none).
struct JsonRpcRequest {
  std::string jsonrpc;  // required, never examined
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;

  static constexpr std::string_view kRecordName = "JsonRpcRequest";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("jsonrpc", &JsonRpcRequest::jsonrpc), field("id", &JsonRpcRequest::id),
                           field("method", &JsonRpcRequest::method), field("params", &JsonRpcRequest::params));
  }
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

// Written compactly as jsonrpc, id, result, error; absent members are left out, never null.
struct JsonRpcResponse {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<Json> id, Json result);
  static JsonRpcResponse error_response(std::optional<Json> id, int32_t code, std::string message);
};

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;
inline constexpr int32_t kUnauthorized = -32001;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "vornelith";
inline constexpr std::string_view kServerVersion = "2.3.14";

// The compact JSON text of a response.
std::string to_json_text(const JsonRpcResponse& response);
Json to_json(const JsonRpcResponse& response);

// One request from a body, or the reader's description of why it is none (a batch, trailing
// text, a repeated member, a missing `jsonrpc` or `method`, a member of the wrong type...).
std::variant<JsonRpcRequest, std::string> decode_request(std::string_view body);

// The fixed text handed to every agent on `initialize`.
std::string_view instructions();

// The `initialize` result: protocolVersion, capabilities {tools: {}}, serverInfo {name, version}
// and, when given, instructions.
Json server_info(std::optional<std::string_view> instructions);
// The result every `initialize` gets (with the instructions), as compact text.
std::string_view initialize_result_text();

// The `tools/list` result: {"tools": [...]}, the same document on every call.
Json tool_definitions();
// Its compact text, as embedded.
std::string_view tool_definitions_text();

// How a `tools/call` is answered: (id, tool name, arguments, application handle) -> the complete
// response. The program's is dispatch_tool_call (tools.hpp); tests may put their own.
using ToolCallFn = std::function<boost::asio::awaitable<JsonRpcResponse>(std::optional<Json>, std::string,
                                                                         std::optional<Json>, state::AppState)>;

// The method table: initialize, tools/list, tools/call, notifications/initialized; any other
// method is -32601. The id is copied into the answer whatever its type.
boost::asio::awaitable<JsonRpcResponse> dispatch_method(const JsonRpcRequest& request, state::AppState app,
                                                        const ToolCallFn& call_tool);

}  // namespace vornelith::mcp

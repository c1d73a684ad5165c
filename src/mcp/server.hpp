#pragma once
// The tool server: the agents' endpoint on 127.0.0.1, HTTP/1.1 and HTTP/2 with prior knowledge on
// the program's runtime, every request answered by handler.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/connection_gate.hpp"
#include "mcp/protocol.hpp"
#include "mcp/request.hpp"
#include "state/app_state.hpp"

namespace vornelith::runtime {
class Runtime;
}

namespace vornelith::net {
class TcpListener;
}

namespace vornelith::mcp {

inline constexpr uint16_t kToolServerPort = 45007;
inline constexpr const char* kServiceName = "The Vornelith MCP server";

struct ServerOptions {
  state::AppState app;           // app.runtime must be set
  uint16_t port = kToolServerPort;  // other ports (0: any free one) only in tests
  ToolCallFn call_tool;           // empty: dispatch_tool_call
  std::string token;              // empty: the installation token of app.data_dir
  // The port guard of start-up: ends a leftover instance of this program holding the port (true
  // when it did), and names whoever holds it. Without them a taken port is just refused.
  std::function<bool(uint16_t)> reap_own_holder;
  std::function<std::string(uint16_t)> conflict_message;
  RequestLimits limits;
  // What clients may hold: per peer before a request is authenticated, per token after, and in
  // all. Empty: a share of the program's open-file limit (file_limit.hpp) in all and for any
  // one peer or token (the sandboxes' bridges cap each sandbox's share before it comes here).
  std::optional<net::ConnectionCaps> caps;
};


// A running server. Dropping it closes the listening socket (returning once it is closed, so new
// connections are refused from then on); accepted connections and calls in progress run to their
// end.
class McpHttpServer {
 public:
  // None when the port cannot be bound: a leftover instance of this program holding it is ended
  // and the bind tried once more; otherwise one error line names the holder. None too without a
  // runtime or a token.
  static std::unique_ptr<McpHttpServer> start(ServerOptions options);

  ~McpHttpServer();
  McpHttpServer(const McpHttpServer&) = delete;
  McpHttpServer& operator=(const McpHttpServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  McpHttpServer() = default;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<runtime::Runtime> runtime_;
  uint16_t port_ = 0;
};

// The tool-server slot of AppState: a new server replaces (and so stops) the one it held.
void replace_server(state::AppState& app, std::shared_ptr<McpHttpServer> server);
void clear_server(state::AppState& app);

}  // namespace vornelith::mcp

#pragma once
// A tool server on a free loopback port of the test's own runtime, with a known token.

#include <functional>
#include <memory>
#include <string>

#include "client.hpp"
#include "common/runtime.hpp"
#include "mcp/server.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

inline const std::string kTestToken(64, 'c');

struct McpServerFixture {
  TempDir dir;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 2);
  state::AppState app;
  std::unique_ptr<mcp::McpHttpServer> server;

  // `tweak` changes the options before the start (limits, caps).
  explicit McpServerFixture(mcp::ToolCallFn call_tool = {}, std::function<void(mcp::ServerOptions&)> tweak = {}) {
    app.runtime = runtime;
    app.data_dir = dir.path();
    mcp::ServerOptions options;
    options.app = app;
    options.port = 0;
    options.call_tool = std::move(call_tool);
    options.token = kTestToken;
    if (tweak) tweak(options);
    server = mcp::McpHttpServer::start(std::move(options));
    if (!server) throw std::runtime_error("the tool server did not start");
  }
  ~McpServerFixture() {
    server.reset();
    runtime->shutdown();
  }
  uint16_t port() const { return server->port(); }
};

// A POST to /mcp with the token and this body.
inline McpRequest rpc(std::string body) {
  McpRequest r;
  r.headers = {{"Authorization", "Bearer " + kTestToken}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace vornelith::testing

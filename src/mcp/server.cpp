#include "mcp/server.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "common/file_limit.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/tcp_listener.hpp"
#include "mcp/handler.hpp"
#include "mcp/serve_socket.hpp"
#include "mcp/token.hpp"
#include "mcp/tools.hpp"

namespace vornelith::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto logger() { return connection::logger(); }

// Every client comes from 127.0.0.1 (sandboxed ones through their bridges, which cap each
// sandbox's share): the address tells nobody apart, so only the cap in all counts before a token.
net::ConnectionCaps default_caps() {
  const size_t total = file_limit::listener_connection_cap();
  // Every client comes from 127.0.0.1, so only the listener's cap holds them before a request is
  // checked; then each session's token, and the installation's, holds at most a quarter of it,
  // so that no sandboxed session (nor the sessions of the one token between them) fills it.
  return net::ConnectionCaps{.per_peer = total, .per_client = std::max<size_t>(total / 4, 32), .total = total};
}

// The peer a connection counts under until a request on it is authenticated: its address.
std::string connection_peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

}  // namespace

std::unique_ptr<McpHttpServer> McpHttpServer::start(ServerOptions options) {
  auto runtime = options.app.runtime.lock();
  if (!runtime) {
    logger()->warn("The MCP HTTP server needs the program's runtime; agents will find no endpoint");
    return nullptr;
  }
  auto ctx = std::make_shared<HandlerContext>();
  ctx->app = options.app;
  ctx->call_tool = options.call_tool ? std::move(options.call_tool) : ToolCallFn(&dispatch_tool_call);
  ctx->token = std::move(options.token);
  if (ctx->token.empty()) {
    try {
      if (!options.app.data_dir) throw std::runtime_error("no data directory");
      ctx->token = installation_token(*options.app.data_dir);
    } catch (const std::exception& e) {
      logger()->error("The MCP HTTP server has no token ({}); agents will find no endpoint", e.what());
      return nullptr;
    }
  }
  ctx->limits = options.limits;
  auto gate = std::make_shared<net::ConnectionGate>(options.caps.value_or(default_caps()));
  auto listener = std::make_shared<net::TcpListener>(
      runtime->io(), logger(), "MCP", "MCP HTTP server shutting down", [ctx, gate](tcp::socket socket) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        auto end = std::make_shared<connection::ConnectionEnd>();
        auto ticket = gate->admit(connection_peer(socket), net::close_on(executor, end));
        if (!ticket) {
          logger()->debug("MCP connection refused: every place is held by an authenticated client");
          return;
        }
        asio::co_spawn(executor,
                       connection::serve_socket(std::move(socket), std::shared_ptr<const HandlerContext>(ctx),
                                                std::move(end), std::move(ticket)),
                       asio::detached);
      });
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  bool bound = !listener->bind(endpoint);
  if (!bound && options.reap_own_holder && options.reap_own_holder(options.port)) bound = !listener->bind(endpoint);
  if (!bound) {
    auto l = logger();
    if (l->level() != spdlog::level::off) {
      std::string message = options.conflict_message ? options.conflict_message(options.port)
                                                     : fmt::format("{} could not bind port {}.", kServiceName, options.port);
      l->error("{} Agents will report the Vornelith MCP tools as unavailable.", message);
    }
    return nullptr;
  }
  ctx->port = listener->port();
  logger()->info("MCP HTTP server started on port {}", listener->port());
  listener->accept();
  auto server = std::unique_ptr<McpHttpServer>(new McpHttpServer());
  server->port_ = listener->port();
  server->listener_ = std::move(listener);
  server->runtime_ = std::move(runtime);
  return server;
}

McpHttpServer::~McpHttpServer() {
  if (listener_) listener_->close();
}

void replace_server(state::AppState& app, std::shared_ptr<McpHttpServer> server) {
  std::shared_ptr<McpHttpServer> old;
  {
    std::unique_lock lock(app.tool_server->mutex);
    app.tool_server->port = server ? server->port() : 0;
    old = std::exchange(app.tool_server->server, std::move(server));
  }
  // Dropped outside the lock: the drop waits for the listener to close.
  old.reset();
}

void clear_server(state::AppState& app) { replace_server(app, nullptr); }

}  // namespace vornelith::mcp

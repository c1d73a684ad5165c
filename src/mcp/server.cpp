#include "mcp/server.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "mcp/connection.hpp"
#include "mcp/token.hpp"
#include "mcp/tools.hpp"

namespace vornelith::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto logger() { return connection::logger(); }

}  // namespace

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, std::shared_ptr<HandlerContext> ctx)
      : io_(io), strand_(asio::make_strand(io)), acceptor_(strand_), ctx_(std::move(ctx)) {}

  bool bind(uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close(ec);
      return false;
    }
    ctx_->port = acceptor_.local_endpoint().port();
    return true;
  }

  uint16_t port() const { return ctx_->port; }

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  // Closes the listening socket and returns once it is closed.
  void close() {
    std::promise<void> done;
    auto closed = done.get_future();
    asio::dispatch(strand_, [self = shared_from_this(), &done] {
      self->close_now();
      done.set_value();
    });
    // When the runtime no longer runs (shut down at exit), nobody else touches the acceptor.
    while (closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (io_.stopped()) {
        close_now();
        return;
      }
    }
  }

 private:
  void on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      logger()->warn("MCP accept error: {}", ec.message());
    } else {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, connection::serve(std::move(socket), std::shared_ptr<const HandlerContext>(ctx_)),
                     asio::detached);
    }
    accept();
  }

  void close_now() {
    if (!acceptor_.is_open()) return;
    logger()->info("MCP HTTP server shutting down");
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<HandlerContext> ctx_;
};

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
  auto listener = std::make_shared<Listener>(runtime->io(), ctx);
  bool bound = listener->bind(options.port);
  if (!bound && options.reap_own_holder && options.reap_own_holder(options.port)) bound = listener->bind(options.port);
  if (!bound) {
    auto l = logger();
    if (l->level() != spdlog::level::off) {
      std::string message = options.conflict_message ? options.conflict_message(options.port)
                                                     : fmt::format("{} could not bind port {}.", kServiceName, options.port);
      l->error("{} Agents will report the Vornelith MCP tools as unavailable.", message);
    }
    return nullptr;
  }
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
    old = std::exchange(app.tool_server->server, std::move(server));
  }
  // Dropped outside the lock: the drop waits for the listener to close.
  old.reset();
}

void clear_server(state::AppState& app) { replace_server(app, nullptr); }

}  // namespace vornelith::mcp

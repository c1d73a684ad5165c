#pragma once
// The web remote's HTTP server: serves the embedded interface behind HTTP Basic authentication,
// writes the WebSocket session token into its pages, and hands "/ws" upgrades to the WebSocket
// connection (websocket.hpp). Plain HTTP/1.1 on Boost.Beast, on the runtime's io_context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/connection_gate.hpp"
#include "common/log_budget.hpp"
#include "state/app_state.hpp"
#include "web_remote/assets.hpp"
#include "web_remote/auth.hpp"
#include "web_remote/dispatch.hpp"
#include "web_remote/settings.hpp"
#include "web_remote/websocket.hpp"

namespace vornelith::net {
class TcpListener;
}

namespace vornelith::web_remote {

struct ServerOptions {
  state::AppState app;  // app.runtime must be set
  uint16_t port = 9800;  // 0: any free port (see WebRemoteServer::port)
  std::string username;
  std::string password;
  // Every IPv4 interface: the point of the web remote is a browser on another device.
  std::string bind_address = "0.0.0.0";
  const SpaAssets* assets = &embedded_assets();
  DispatchFn dispatch;
  std::string token_key;  // empty: session_token_key()
  std::chrono::milliseconds auth_timeout{5000};  // for the WebSocket's first message
  // An idle keep-alive connection is let go after this; each answer has as long again to be
  // written.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request's head and body, from its first byte (from the connection's start for its first
  // request), must have come within this, or the connection is closed: a peer that never
  // finishes its request holds nothing for long.
  std::chrono::milliseconds request_timeout{10'000};
  // What clients may hold: per address before they log in, per user after, and in all. Empty: a
  // share of the program's open-file limit (file_limit.hpp), 32 per address.
  std::optional<net::ConnectionCaps> caps;
  size_t outbox_capacity = 256;                  // messages waiting for one WebSocket client
  // A client for which events had to be dropped is closed once its socket has taken nothing of
  // the message being written for this long (it stopped reading); one that reads slowly stays.
  std::chrono::milliseconds stall_limit{5'000};
  size_t request_message_max = kRequestMessageMax;  // an authenticated browser's largest request
  LoginThrottle::Limits throttle;
};

// What the HTTP sessions and WebSocket connections of one server share, read-only (the
// throttle has its own lock).
struct ServerContext {
  state::AppState app;
  std::string username;
  std::string password;
  std::string session_token;
  const SpaAssets* assets;
  DispatchFn dispatch;
  std::chrono::milliseconds auth_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds request_timeout;
  size_t outbox_capacity;
  std::chrono::milliseconds stall_limit;
  size_t request_message_max;
  LoginThrottle throttle;
  std::shared_ptr<net::ConnectionGate> gate;
  // The lines of refused handshakes and authentications, which a client repeats at will.
  log::LineBudget handshake_log{50, std::chrono::seconds(60)};
};

// The client an authenticated connection counts under: the web remote has one user.
inline constexpr std::string_view kWebRemoteClient = "user";


// One running server. stop() (or destruction) closes the listening socket and returns once it
// is closed, so the port can be bound again at once; connections already accepted live on
// until their peers close them.
class WebRemoteServer {
 public:
  // Throws Error: "config" "Web remote username and password must be set before starting" when
  // either is empty; "internal" "Failed to bind web remote server to port {}: {}" when the port
  // cannot be bound. On success the server is already accepting.
  static std::shared_ptr<WebRemoteServer> start(ServerOptions options);

  ~WebRemoteServer();
  WebRemoteServer(const WebRemoteServer&) = delete;
  WebRemoteServer& operator=(const WebRemoteServer&) = delete;

  uint16_t port() const { return port_; }
  void stop();

 private:
  WebRemoteServer() = default;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<runtime::Runtime> runtime_;  // the listener's io_context lives as long as the server
  uint16_t port_ = 0;
};

// The server slot of AppState: put a new server in place (stopping the one it replaces) or empty
// it (stopping the one it held).
void replace_server(state::AppState& app, std::shared_ptr<WebRemoteServer> server);
void clear_server(state::AppState& app);
bool has_server(state::AppState& app);

}  // namespace vornelith::web_remote

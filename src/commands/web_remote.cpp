/*
 * Runs the web remote's life cycle and finds this machine's outward IPv4 address. The start
 * command turns the settings document into server settings, and start_web_remote_server drops the
 * old server from the app state before launching and storing the new one. A tray is asked for only
 * after that has succeeded and the settings lock is released.
 */
#include "commands/web_remote.hpp"

#include "commands/tray.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "commands/remote_dispatch.hpp"
#include "settings/shared_settings.hpp"
#include "web_remote/server.hpp"

namespace vornelith::commands {

web_remote::WebRemoteSettings web_remote_settings(const settings::AppConfig& config) {
  const auto& section = config.web_remote;
  return {.enabled = section.enabled, .port = section.port, .username = section.username, .password = section.password};
}

std::shared_ptr<web_remote::WebRemoteServer> launch_web_remote(state::AppState& app,
                                                               const web_remote::WebRemoteSettings& settings,
                                                               const std::string& address) {
  web_remote::ServerOptions options;
  options.app = app;
  options.bind_address = address;
  options.port = settings.port;
  options.username = settings.username;
  options.password = settings.password;
  options.dispatch = remote_dispatcher();
  return web_remote::WebRemoteServer::start(std::move(options));
}

void start_web_remote_server(state::AppState& app, const web_remote::WebRemoteSettings& settings,
                             const std::string& address) {
  if (settings.username.empty() || settings.password.empty())
    throw Error::config("Web remote username and password must be set before starting");
  // The old server goes first because it may be listening on the same port, which the new one has
  // to bind. The credentials are checked before this, so a refused start does not reach it.
  web_remote::clear_server(app);
  web_remote::replace_server(app, launch_web_remote(app, settings, address));
}

void stop_web_remote_server(state::AppState& app) { web_remote::clear_server(app); }

std::string get_local_ip() {
  // Reads errno when called, so it must come straight after the failed call. The error is built
  // before unwinding closes the socket, which could change errno.
  auto fail = [](const char* what) { return Error::internal(what + std::system_category().message(errno)); };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail("Failed to bind UDP socket: ");
  // Closes the socket on every way out, including the throws below; it is created only once the
  // descriptor is known to be valid.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw fail("Failed to bind UDP socket: ");
  // Connecting a UDP socket only picks the route and the local address; nothing is sent.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  // This fails when there is no route, for example on a machine that is offline.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
    throw fail("Failed to connect UDP socket: ");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Must follow the connect: before it the socket is still bound to the wildcard address and would
  // report 0.0.0.0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) throw fail("Failed to get local address: ");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

void register_web_remote_commands(CommandTable& table) {
  table.add(
      "start_web_remote",
      [](state::AppState& app) {
        // Copied out under the lock because the tray is asked for after its release.
        std::string tray_style;
        {
          // The settings stay locked until the start is done, so a save waits for it.
          std::shared_lock lock(app.settings->mutex);
          start_web_remote_server(app, web_remote_settings(app.settings->config));
          tray_style = app.settings->config.appearance.tray_icon_style;
        }
        // The tray stays while the web remote runs: made now when there is none.
        ensure_tray_for_web_remote(app, tray_style);
      },
      Reach::DesktopOnly);
  table.add(
      "stop_web_remote",
      [](state::AppState& app) { stop_web_remote_server(app); }, Reach::DesktopOnly);
  table.add("get_local_ip", [](state::AppState&) { return get_local_ip(); });
}

}  // namespace vornelith::commands

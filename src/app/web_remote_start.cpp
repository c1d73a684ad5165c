#include "app/web_remote_start.hpp"

#include "commands/tray.hpp"
#include "commands/web_remote.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "settings/config_file.hpp"
#include "settings/shared_settings.hpp"
#include "web_remote/server.hpp"

namespace vornelith::app {

void maybe_auto_start_web_remote(state::AppState& app, const std::string& address) {
  if (web_remote::has_server(app)) return;
  web_remote::WebRemoteSettings settings = commands::web_remote_settings(settings::read_settings(*app.settings));
  if (!settings.enabled || settings.username.empty() || settings.password.empty()) return;
  auto logger = log::get("vornelith::app");
  std::shared_ptr<web_remote::WebRemoteServer> server;
  try {
    server = commands::launch_web_remote(app, settings, address);
  } catch (...) {
    logger->warn("Failed to auto-start web remote server: {}", to_error(std::current_exception()).message());
    return;
  }
  uint16_t port = server->port();
  web_remote::replace_server(app, std::move(server));
  logger->info("Web remote server auto-started on port {}", port);
  commands::ensure_tray_for_web_remote(app, settings::read_settings(*app.settings).appearance.tray_icon_style);
}

std::string headless_notice(state::AppState& app) {
  {
    std::lock_guard lock(app.web_remote->server_mutex);
    if (app.web_remote->server) {
      return "Running headless (no display): the interface is served by the web remote on port " +
             std::to_string(app.web_remote->server->port());
    }
  }
  std::string file;
  try {
    file = settings::config_path().string();
  } catch (...) {
    file = "the settings file";
  }
  return "Running headless (no display) and without the web remote: to reach the interface, enable the "
         "\"web_remote\" section of " +
         file + " with a user name and a password, and start again";
}

}  // namespace vornelith::app

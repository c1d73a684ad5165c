#pragma once
// Starting and stopping the web remote, and the address by which other devices reach it.

#include <memory>
#include <string>

#include "commands/command_table.hpp"
#include "settings/app_config.hpp"
#include "web_remote/settings.hpp"

namespace vornelith::commands {

// A new web remote server with these settings, the program's interface and the dispatcher of the
// command table; not yet held by `app`. Throws like WebRemoteServer::start.
// The web remote section of the settings document, as the server takes it.
web_remote::WebRemoteSettings web_remote_settings(const settings::AppConfig& config);

// Every IPv4 interface: the web remote is there for a browser on another device.
inline constexpr const char* kWebRemoteAddress = "0.0.0.0";

std::shared_ptr<web_remote::WebRemoteServer> launch_web_remote(state::AppState& app,
                                                               const web_remote::WebRemoteSettings& settings,
                                                               const std::string& address = kWebRemoteAddress);

// Starts the web remote with these settings in place of any running one (which is stopped
// first). Throws Error "config" "Web remote username and password must be set before starting"
// (a running server is then left alone) or "internal" with the bind error (no server runs then).
// `enabled` is not looked at.
void start_web_remote_server(state::AppState& app, const web_remote::WebRemoteSettings& settings,
                             const std::string& address = kWebRemoteAddress);

// Stops the running web remote, if any. Open connections live on until their browsers close them.
void stop_web_remote_server(state::AppState& app);

// The IPv4 address of the interface through which this machine reaches the outside network,
// found without sending anything. Throws Error "internal" "Failed to bind UDP socket: {}",
// "Failed to connect UDP socket: {}" or "Failed to get local address: {}".
std::string get_local_ip();

// start_web_remote and stop_web_remote (desktop only; they take the settings from the
// document, which the interface saves first) and get_local_ip.
void register_web_remote_commands(CommandTable& table);

}  // namespace vornelith::commands

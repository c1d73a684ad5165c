#pragma once
// The initialisation steps that every run of the application goes through before it serves.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/background_tick.hpp"
#include "db/database.hpp"
#include "local_domains/local_domains.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

struct AppInit {
  std::filesystem::path data_dir;
  // The program database, migrated; always set when initialize() returns.
  std::optional<db::Database> database;
  // The user settings, loaded from config.yaml; the defaults when it could not be read.
  std::shared_ptr<settings::SharedSettings> settings = std::make_shared<settings::SharedSettings>();
};

// Creates the data directory (0700), opens the secret store in it, opens the program database in
// it and brings its schema up to date, then loads the settings: config.yaml when it exists (one
// that cannot be read is logged, left untouched and gives the defaults), else the portable
// settings copied out of the database and saved as config.yaml. Throws on failure.
AppInit initialize();

// The first-run settings: the defaults with the values the database's application settings hold
// for the fonts, the key bindings and the agents' colours and letters.
settings::AppConfig portable_settings(const db::Database& db);

// Looks an agent program up by name; agents::resolve_command unless a test gives its own.
using CommandResolver = std::function<std::optional<std::string>(const std::string&)>;

// The program name of an agent type ("claude-code" -> "claude"), or nothing for other types.
std::optional<std::string> agent_program(std::string_view agent_type);

// Registers the agent configurations that can run: one whose program is found elsewhere gets its
// stored path refreshed; one found nowhere is left out; one of an unknown type is registered as is.
void register_agents(state::AppState& app, const db::Database& db, const CommandResolver& resolve);

// The session manager, over the agent pool, the database slot and the process manager of the
// state, with the sessions of the database loaded, in its slots.
void start_session_manager(state::AppState& app, const std::filesystem::path& data_dir);

inline constexpr uint16_t kToolServerPort = 45007;

struct InitOptions {
  CommandResolver resolve{};  // agents::resolve_command when empty
  std::string web_remote_address = "0.0.0.0";
  uint16_t tool_server_port = kToolServerPort;
  // The local domain system's certificate manager, DNS server and reverse proxy, whose servers
  // start when an earlier run set the system up. A failure ends start-up with the gate shut.
  std::function<void(state::AppState&)> local_domains = local_domains::start_local_domains;
  // The background tick, started as a job of the state's runtime (none without a runtime).
  TickOptions background_tick{};
  bool background_tick_off = false;
};

// Starts the tool server on 127.0.0.1:`port` into its slot (mcp::McpHttpServer::start with the
// port guard). A port held by a leftover instance of this program is freed and bound once more;
// otherwise one error line names the holder and the program goes on without the server. True
// when it runs.
bool start_tool_server(state::AppState& app, uint16_t port);
// Puts the agent tool configuration (with the data directory's tool-server token) in AppState and
// registers the built-in tool server in every configured agent on the blocking pool, unwaited.
void start_agent_tool_registration(state::AppState& app, const std::filesystem::path& data_dir, uint16_t port);
// Empties the slot, which stops the server; calls in progress finish on their own.
void stop_tool_server(state::AppState& app);
// The port the tool server binds: the options' own when a test set one, else 45007, or the port
// in VORNELITH_TEST_TOOL_SERVER_PORT (for tests that run the program itself).
uint16_t tool_server_port(const InitOptions& options);

// The whole start-up of the application state: initialize(), then the slots, the device id, every
// session's routed flag cleared, the agents, the session manager, the session idle watcher, the
// web remote's launch-time start, the one-shot background tasks, the background tick, and the start-up gate opened. Throws the first failure; the gate stays shut then.
void initialize_app(state::AppState& app, const InitOptions& options = {});

// Opens the start-up gate (initialisation finished) and wakes every waiter.
void mark_app_ready(state::AppState& app);

// Waits until the gate is open; fails with "Vornelith startup did not finish in time" after
// `timeout`.
void wait_for_startup_ready(state::AppState& app, std::chrono::milliseconds timeout);

}  // namespace vornelith::app

#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "app/init.hpp"
#include "app/web_remote_start.hpp"
#include "commands/web_remote.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "pty/pty_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

namespace {

// After the agents are registered: the session manager with the sessions of the database.
void start_session_manager(state::AppState& app, const std::filesystem::path& data_dir) {
  auto manager = std::make_shared<session::SessionManager>(app.agent_pool, app.database_slot,
                                                           app.version_manager_resolver,
                                                           std::make_shared<process::ProcessManager>(), data_dir);
  manager->set_app_handle(app.events);
  try {
    manager->load_sessions_from_db();
  } catch (const std::exception& e) {
    log::get("vornelith::app")->warn("Failed to load sessions from database: {}", e.what());
  }
  {
    std::unique_lock lock(app.session_manager->mutex);
    app.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
  }
  app.set_session_service(std::move(manager));
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  auto logger = log::get("vornelith::app");
  // Blocked before any thread starts, so every thread inherits the mask and only the wait below
  // receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AppInit init;
  try {
    init = initialize();
    logger->info("Initialised data directory {} and database {}", init.data_dir.string(),
                 init.database->connection_string());
  } catch (...) {
    logger->error("Failed to initialize app: {}", to_error(std::current_exception()).display());
    return 1;
  }

  state::AppState app;
  app.set_database(*init.database);
  app.settings = init.settings;
  auto runtime = std::make_shared<runtime::Runtime>();
  app.runtime = runtime;
  // Before anything takes a copy of the state: these two are plain members, not slots.
  app.data_dir = init.data_dir;
  app.pty_manager = std::make_shared<pty::PtyManager>();
  start_session_manager(app, init.data_dir);
  app.pty_manager->set_app_handle(app);
  maybe_auto_start_web_remote(app);

  // No window yet: the program serves until it is told to stop.
  int signal = 0;
  sigwait(&stop_signals, &signal);
  logger->info("Received {}, shutting down", sigabbrev_np(signal) ? sigabbrev_np(signal) : "a stop signal");
  commands::stop_web_remote_server(app);
  app.pty_manager->shutdown_all();
  // The manager holds a copy of the state; letting go of it ends the cycle.
  app.pty_manager->set_app_handle(std::nullopt);
  runtime->shutdown();
  return 0;
}

}  // namespace vornelith::app

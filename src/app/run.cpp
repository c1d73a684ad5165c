#include "app/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>
#include <string.h>

#include <cerrno>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "app/init.hpp"
#include "app/login_path.hpp"
#include "app/telemetry.hpp"
#include "shell/single_instance.hpp"
#include "shell/window.hpp"
#include "app/web_remote_start.hpp"
#include "commands/web_remote.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "file_sync/file_sync.hpp"
#include "pty/pty_manager.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

namespace {

// Headless stop: SIGINT/SIGTERM write their number here and the main thread reads it. A handler
// rather than a blocked mask and sigwait, because threads that the display libraries start while
// they load (before main) would otherwise take the signal's default action.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  const char byte = static_cast<char>(signal);
  ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

void install_stop_handlers() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Waits in poll before reading: a sanitized build runs the handler only when the thread it hit
// returns to such a blocking call, and a read restarted under SA_RESTART would never return.
int wait_for_stop_signal() {
  pollfd ready{g_stop_pipe[0], POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  char byte = 0;
  while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

// The desktop learns that "vornelith://" links open this program.
void register_with_desktop() {
  const auto data_home = paths::data_dir().parent_path();
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  try {
    register_deep_link_scheme(data_home, executable);
  } catch (...) {
    log::get("vornelith::app")
        ->warn("Failed to register deep link schemes: {}", to_error(std::current_exception()).display());
  }
  repair_handler_entry(data_home, executable);
}

// Runs without a window: serves the web remote until SIGINT or SIGTERM. `stop_signals` are
// blocked already.
// The egress proxy's listener lives on the runtime: it is let go while the runtime still runs.
void stop_sandbox_proxy(state::AppState& app) {
  std::lock_guard lock(app.sandbox_proxy->mutex);
  app.sandbox_proxy->proxy = std::make_shared<sandbox::proxy::SharedSandboxProxy>();
}

int run_headless(state::AppState& app, const std::shared_ptr<runtime::Runtime>& runtime,
                 shell::SingleInstance& instance, const std::vector<std::string>& args) {
  auto logger = log::get("vornelith::app");
  try {
    initialize_app(app);
    logger->info("Initialised data directory {} and database {}", app.data_dir->string(),
                 app.database().connection_string());
  } catch (...) {
    Error error = to_error(std::current_exception());
    logger->error("Failed to initialize app: {}", error.display());
    events::emit_error(*app.events, "init", "App init failed: " + error.display());
    // Without a window there is nothing to serve without the database.
    runtime->shutdown();
    return 1;
  }
  handle_first_link(app, args);
  register_with_desktop();
  instance.serve([app](std::vector<std::string> relaunch) mutable {
    log::get("vornelith::app")->info("A second launch handed over {} argument(s)", relaunch.size());
    handle_first_link(app, relaunch);
  });
  const int signal = wait_for_stop_signal();
  logger->info("Received {}, shutting down", sigabbrev_np(signal) ? sigabbrev_np(signal) : "a stop signal");
  commands::stop_web_remote_server(app);
  stop_tool_server(app);
  app.pty_manager->shutdown_all();
  if (app.file_sync) app.file_sync->shutdown();
  stop_sandbox_proxy(app);
  // The manager holds a copy of the state; letting go of it ends the cycle.
  app.pty_manager->set_app_handle(std::nullopt);
  runtime->shutdown();
  return 0;
}

int run_windowed(state::AppState& app, const std::shared_ptr<runtime::Runtime>& runtime,
                 shell::SingleInstance& instance, const std::vector<std::string>& args) {
  auto logger = log::get("vornelith::app");
  shell::WindowOptions options;
  options.on_closed = [] { shell::quit_main_loop(); };
  shell::WindowShell window(app, options);
  instance.serve([app, &window](std::vector<std::string> relaunch) mutable {
    log::get("vornelith::app")->info("A second launch handed over {} argument(s)", relaunch.size());
    shell::post_to_main([app, &window, relaunch = std::move(relaunch)]() mutable {
      window.present();
      handle_first_link(app, relaunch);
    });
  });
  // The start-up task: initialisation runs beside the window, then the launch's own link.
  boost::asio::post(runtime->blocking(), [app, args, logger]() mutable {
    try {
      initialize_app(app);
      logger->info("Initialised data directory {} and database {}", app.data_dir->string(),
                   app.database().connection_string());
    } catch (...) {
      Error error = to_error(std::current_exception());
      logger->error("Failed to initialize app: {}", error.display());
      events::emit_error(*app.events, "init", "App init failed: " + error.display());
    }
    handle_first_link(app, args);
    register_with_desktop();
  });
  shell::run_main_loop();
  instance.stop();
  logger->info("Main loop ended, shutting down");
  commands::stop_web_remote_server(app);
  stop_tool_server(app);
  app.pty_manager->shutdown_all();
  if (app.file_sync) app.file_sync->shutdown();
  stop_sandbox_proxy(app);
  // The manager holds a copy of the state; letting go of it ends the cycle.
  app.pty_manager->set_app_handle(std::nullopt);
  runtime->shutdown();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // A second launch hands its arguments to the running instance and ends here.
  shell::SingleInstance instance;
  if (auto socket = shell::SingleInstance::default_socket_path(); socket && instance.claim(*socket, args)) return 0;
  // While this is the only thread (setenv beside other threads is unsafe): everything started
  // later inherits the login PATH and the certificate locations.
  apply_login_shell_path();
  export_certificate_locations();
  // Headless, a stop signal ends the wait below; with a window the main loop takes them over.
  install_stop_handlers();
  const bool windowed = shell::open_display();

  state::AppState app;
  auto runtime = std::make_shared<runtime::Runtime>();
  app.runtime = runtime;
  // Before anything takes a copy of the state: these two are plain members, not slots.
  app.data_dir = paths::data_dir();
  app.pty_manager = std::make_shared<pty::PtyManager>();
  app.file_sync = std::make_shared<file_sync::FileSyncManager>(app.database_slot, runtime);
  telemetry::install_error_reporter(app, telemetry::builtin_config());
  return windowed ? run_windowed(app, runtime, instance, args) : run_headless(app, runtime, instance, args);
}

}  // namespace vornelith::app

#include "app/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>
#include <string.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <string>
#include <vector>

#include "agents/tool_settings.hpp"
#include "app/clerk_bridge.hpp"
#include "app/deep_link.hpp"
#include "app/exit_handling.hpp"
#include "app/shutdown.hpp"
#include "app/init.hpp"
#include "app/login_path.hpp"
#include "app/telemetry.hpp"
#include "db/database.hpp"
#include "settings/config_file.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "app/web_remote_start.hpp"
#include "commands/web_remote.hpp"
#include "common/error.hpp"
#include "common/file_limit.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/subprocess.hpp"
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

// After the graceful shutdown. When it ran out of time something may still hold the runtime;
// the process ends at once instead, its children already killed.
void finish(state::AppState& app, const std::shared_ptr<runtime::Runtime>& runtime, bool shutdown_finished) {
  if (!shutdown_finished) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::_Exit(0);
  }
  // Dropped while the runtime still runs: a server's drop waits for its listener to close there.
  release_state_copies(app);
  runtime->shutdown();
}

// The page's restart: the same program with the same arguments, after the shutdown. Nothing
// this process opened may reach the new one (its ports and sockets must be free to bind again).
void restart_program() {
  std::vector<std::string> words;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string word;
    while (std::getline(cmdline, word, '\0')) words.push_back(word);
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  ::execv("/proc/self/exe", argv.data());
  log::get("vornelith::app")->error("Failed to restart: {}", std::strerror(errno));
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
  logger->info("{}", headless_notice(app));
  handle_first_link(app, args);
  register_with_desktop();
  instance.serve([app](std::vector<std::string> relaunch) mutable {
    log::get("vornelith::app")->info("A second launch handed over {} argument(s)", relaunch.size());
    handle_first_link(app, relaunch);
  });
  const int signal = wait_for_stop_signal();
  logger->info("Received {}, shutting down", sigabbrev_np(signal) ? sigabbrev_np(signal) : "a stop signal");
  instance.stop();
  const bool finished = graceful_shutdown(app);
  end_waited_programs();  // as below
  finish(app, runtime, finished);
  return 0;
}

// The tray at launch, when the settings ask for it; the program goes on without one on failure.
void set_up_tray(state::AppState& app, const shell::TrayActions& actions) {
  settings::AppConfig config;
  try {
    config = settings::load_config();
  } catch (...) {
    config = settings::AppConfig{};
  }
  if (!config.appearance.tray_enabled) return;
  try {
    auto manager = shell::setup_tray(shell::tray_icon_style_from(config.appearance.tray_icon_style), actions);
    std::lock_guard lock(app.tray->mutex);
    app.tray->manager = std::move(manager);
  } catch (...) {
    const Error error = to_error(std::current_exception());
    log::get("vornelith::app")->error("Failed to set up tray icon: {}", error.message());
    events::emit_error(*app.events, "tray", "Tray setup failed: " + error.message());
  }
}

int run_windowed(state::AppState& app, const std::shared_ptr<runtime::Runtime>& runtime,
                 shell::SingleInstance& instance, const std::vector<std::string>& args) {
  auto logger = log::get("vornelith::app");
  bool restart = false;
  shell::WindowShell* main_window = nullptr;
  // Every way out passes here: the dialog's "Exit", the tray's "Quit", the last window closing,
  // the page's exit or restart. Stop signals end the loop directly.
  auto request_exit = [app, &restart](bool restart_after) {
    if (!exit_allowed_now(app)) {
      log::get("vornelith::app")->info("Exit request refused: the window is kept in the tray");
      return;
    }
    restart = restart || restart_after;
    shell::quit_main_loop();
  };
  shell::WindowOptions options;
  options.on_closed = [request_exit] { request_exit(false); };
  options.on_exit_request = request_exit;
  options.clerk_bridge = make_clerk_bridge(app);
  options.on_close_request = [app, &main_window, request_exit] {
    CloseShell close;
    close.hide_main = [&main_window] {
      if (main_window) main_window->hide();
    };
    close.confirm = [](const std::string& title, const std::string& message, std::function<void()> on_exit) {
      shell::show_confirm_dialog(title, message, std::string(kActiveSessionsExit), std::string(kActiveSessionsCancel),
                                 std::move(on_exit));
    };
    close.request_exit = [request_exit] { request_exit(false); };
    return handle_close_request(app, close);
  };
  shell::WindowShell window(app, options);
  main_window = &window;
  // The set-up at launch: decorations off (the interface draws its own title bar), the tray, the
  // start-up task, the updater.
  window.set_decorated(false);
  shell::TrayActions tray_actions;
  tray_actions.show_main = [&window] { window.present(); };
  tray_actions.quit = [app, request_exit] {
    app.quit_requested->store(true);
    request_exit(false);
  };
  {
    std::lock_guard lock(app.tray->control_mutex);
    app.tray->control = std::make_shared<shell::TrayController>(app.tray, tray_actions);
  }
  set_up_tray(app, tray_actions);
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
  log::get("vornelith::updater")->info("Auto-updater disabled for this install method");
  shell::run_main_loop();
  instance.stop();
  logger->info("Main loop ended, shutting down");
  // The exit: the window hidden, the tray icon removed, then the graceful shutdown.
  window.hide();
  {
    // The control's actions hold the state: letting go of it ends the cycle.
    std::lock_guard lock(app.tray->control_mutex);
    app.tray->control.reset();
  }
  std::shared_ptr<shell::TrayManager> tray;
  {
    std::lock_guard lock(app.tray->mutex);
    tray.swap(app.tray->manager);
  }
  tray.reset();
  const bool finished = graceful_shutdown(app);
  // What a background thread still waits on (the maintenance's repack of a store) ends with the
  // program rather than outliving it: git leaves nothing half-written when it is stopped.
  end_waited_programs();
  if (restart && finished) restart_program();
  finish(app, runtime, finished);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Before the first allocation of a thread: blocks of a megabyte or more (a checkpoint's
  // recording chunk, its compressor's buffers) come from the system and go back to it when freed.
  // The allocator's own threshold rises to the size of the largest block freed (up to 32 MiB), so
  // after the first large chunk every one below that came from its heaps, and a checkpoint of a
  // terminal printing at full speed left hundreds of megabytes there that the program never used
  // again.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that threshold fixes the heaps' trim threshold too, at 128 KiB: a heap's free top past
  // it went back to the system at every free, and each loose object a checkpoint wrote freed its
  // compressor's 256 KiB there, whose return (a TLB flush on every core the program's threads ran
  // on) took most of the time a 300,000-file checkpoint spent writing objects. 2 MiB keeps the
  // compressor's blocks within its heap.
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Before anything uses OpenSSL: its own clean-up at exit would free its shared state while
  // threads that may outlive the program's end (a terminal's reader still draining) use it; the
  // end of the process frees it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // While this is the only thread: the servers hold a descriptor per client, and a flood of them
  // must not leave the program without descriptors for its own files.
  file_limit::raise_to_hard_limit();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // A second launch hands its arguments to the running instance and ends here.
  shell::SingleInstance instance;
  if (auto socket = shell::SingleInstance::default_socket_path(); socket && instance.claim(*socket, args)) return 0;
  // While this is the only thread (setenv beside other threads is unsafe): everything started
  // later inherits the login PATH and the certificate locations, and no tool-server token (one
  // here came from the terminal the program was started in, and names another's server or session).
  ::unsetenv(std::string(agents::kToolServerTokenVar).c_str());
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

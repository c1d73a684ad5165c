// The window shell beside the least a WebKitGTK program needs (vornelith_webkit_echo, built from
// webkit_echo.cpp): the time from the program's start to the page's first call, 10,000 command
// round trips from the page and 10,000 4 KiB "pty:data:" events into the page. Each round starts
// both programs afresh in a home of their own and reads what they report; the medians and their
// ratios are printed (target: within 1.3x each). Needs a display:
//
//     xvfb-run -a -s "-screen 0 1600x1200x24" build/bin/vornelith_shell_bench [rounds]
//
// In its child run (--child) this program starts as `vornelith` starts with a window (login PATH,
// display, state, "main", initialisation beside it) with the real bridge and command table; only
// the page's "bench_done" call is caught on its way there. The round trips call
// "get_network_status", which the table answers at once on the main thread, as it does for the
// page's own polls (a command that works runs on the blocking pool: a hop there and back).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/init.hpp"
#include "app/login_path.hpp"
#include "common/codec.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "events/events.hpp"
#include "pty/pty_manager.hpp"
#include "shell/window.hpp"
#include "shell_bench_common.hpp"
#include "state/app_state.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace vornelith;

long long micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ----- the shell's run ----------------------------------------------------------------------

struct Finish {
  std::atomic<bool> done{false};
  Clock::time_point at;
};

template <class Pred>
void spin_until(Pred done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

int run_child() {
  app::apply_login_shell_path();
  app::export_certificate_locations();
  if (!shell::open_display()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  state::AppState app;
  auto runtime = std::make_shared<runtime::Runtime>();
  app.runtime = runtime;
  app.data_dir = paths::data_dir();
  app.pty_manager = std::make_shared<pty::PtyManager>();

  auto first_call = std::make_shared<std::atomic<bool>>(false);
  auto finish = std::make_shared<Finish>();
  shell::WindowOptions options;
  options.dispatch = [first_call, finish](commands::CommandCall call) {
    if (!first_call->exchange(true)) report("first_call");
    if (call.name == "bench_done") {
      finish->at = Clock::now();
      finish->done = true;
      g_main_context_wakeup(nullptr);
      call.reply({true, codec::Json()});
      return true;
    }
    return shell::desktop_dispatch(std::move(call));
  };
  auto window = std::make_unique<shell::WindowShell>(app, options);
  boost::asio::post(runtime->blocking(), [app]() mutable {
    app::InitOptions init;
    init.tool_server_port = 0;  // never the real port beside a running program
    try {
      app::initialize_app(app, init);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "initialisation failed: %s\n", e.what());
    }
  });

  spin_until([&] { return first_call->load(); });
  spin_until([&] { return !webkit_web_view_is_loading(window->view()); });
  try {
    app::wait_for_startup_ready(app, std::chrono::seconds(60));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  auto run = [&](const std::string& script, auto&& producer) {
    finish->done = false;
    const auto start = Clock::now();
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::thread thread(producer);
    spin_until([&] { return finish->done.load(); });
    thread.join();
    return micros(finish->at - start);
  };
  report("roundtrips " + std::to_string(run(shell_bench::round_trip_script("window.__vornelith"), [] {})));

  // The listener is in place before the clock starts, as in the yardstick.
  webkit_web_view_evaluate_javascript(window->view(), shell_bench::event_listener_script("window.__vornelith").c_str(),
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  finish->done = false;
  const auto start = Clock::now();
  std::thread reader([&app] {
    const std::string chunk = shell_bench::pty_chunk();
    for (int i = 0; i < shell_bench::kEvents; ++i) events::emit_pty_data(*app.events, "bench", chunk);
  });
  spin_until([&] { return finish->done.load(); });
  reader.join();
  report("events " + std::to_string(micros(finish->at - start)));

  window.reset();
  app.pty_manager->shutdown_all();
  app.pty_manager->set_app_handle(std::nullopt);
  runtime->shutdown();
  return 0;
}

// ----- the parent: rounds of both programs --------------------------------------------------

struct Sample {
  double start_ms = 0;
  double roundtrips_ms = 0;
  double events_ms = 0;
};

// Starts `argv`, times its "first_call" line from the spawn and reads the rest of its report.
Sample run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("could not start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  FILE* out = ::fdopen(pipe_fds[0], "r");
  Sample sample;
  char line[256];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    long long value = 0;
    if (text.starts_with("first_call")) {
      sample.start_ms = static_cast<double>(micros(Clock::now() - start)) / 1000.0;
    } else if (std::sscanf(line, "roundtrips %lld", &value) == 1) {
      sample.roundtrips_ms = static_cast<double>(value) / 1000.0;
    } else if (std::sscanf(line, "events %lld", &value) == 1) {
      sample.events_ms = static_cast<double>(value) / 1000.0;
    }
  }
  std::fclose(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sample.events_ms == 0)
    throw std::runtime_error(argv[0] + " did not finish its run");
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_parent(int rounds) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "needs a display: xvfb-run -a %s\n", "build/bin/vornelith_shell_bench");
    return 2;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto yardstick = self.parent_path() / "vornelith_webkit_echo";
  // Both programs get a fresh home of their own (WebKit's caches, our data directory).
  char pattern[] = "/tmp/vornelith-shell-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("VORNELITH_DISABLE_PORT_REAP", "", 1);

  std::map<std::string, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so a busy machine slows both alike.
    const bool ours_first = round % 2 == 0;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == ours_first)
        samples["shell"].push_back(run_program({self.string(), "--child"}));
      else
        samples["webkit"].push_back(run_program({yardstick.string()}));
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  std::filesystem::remove_all(home);

  auto column = [&](const std::string& who, double Sample::*field) {
    std::vector<double> values;
    for (const auto& s : samples[who]) values.push_back(s.*field);
    return median(values);
  };
  std::printf("%-34s %12s %12s %8s\n", ("median of " + std::to_string(rounds) + " rounds").c_str(), "shell ms", "webkit ms", "ratio");
  const std::pair<const char*, double Sample::*> rows[] = {
      {"start to the page's first call", &Sample::start_ms},
      {"10,000 command round trips", &Sample::roundtrips_ms},
      {"10,000 4 KiB pty:data events", &Sample::events_ms},
  };
  bool within = true;
  for (const auto& [label, field] : rows) {
    const double ours = column("shell", field);
    const double theirs = column("webkit", field);
    const double ratio = ours / theirs;
    within = within && ratio <= 1.3;
    std::printf("%-34s %12.1f %12.1f %7.2fx\n", label, ours, theirs, ratio);
  }
  std::printf("target: within 1.3x each: %s\n", within ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return run_child();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  try {
    return run_parent(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

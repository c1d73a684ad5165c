#pragma once
// Runs a program with an argument vector (never a shell), drains its output while waiting, and on
// a time-out kills its process group and reaps it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornelith {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH (the child's PATH) unless it has a '/'
  std::optional<std::filesystem::path> cwd;
  // Variables to set (a value) or remove (nullopt) on top of the inherited environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment instead
  std::optional<std::string> stdin_data;  // nullopt: standard input is /dev/null
  std::optional<std::chrono::milliseconds> timeout;
  // The clock the time-out is measured on; steady_clock::now when empty. Tests inject one that
  // jumps ahead, so a long configured time-out can run out at once.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct ProcessResult {
  int exit_code = -1;     // -1 when killed by a signal
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return !timed_out && exit_code == 0; }
};

// Thrown when the program cannot be started at all (not found, not executable, bad directory).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, int err) : std::runtime_error(what), error_number(err) {}
  int error_number;
};

// Waits until the program exits (or the time-out kills its process group). Output is read while
// waiting; once the program itself has exited, what it wrote is collected and the call returns,
// even when a background process it left behind still holds the pipes open.
ProcessResult run_process(const ProcessOptions& options);

// Starts a program that runs on its own (a double fork: it is never our child, so nothing has to
// reap it). Standard input is /dev/null, standard output and error are inherited; `cwd`, `env`
// and `clear_env` apply, `stdin_data` and `timeout` do not. Throws SpawnError when the program
// cannot be started.
void spawn_detached(const ProcessOptions& options);

// Finds a program on the given PATH text (or the process's PATH); empty when not found.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& path_env = std::nullopt);

}  // namespace vornelith

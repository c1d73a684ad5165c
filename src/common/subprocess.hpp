#pragma once
// Runs a program with an argument vector (never a shell), drains its output while waiting, and on
// a time-out ends it with what it started and reaps it. ManagedChild keeps a long-running program in a
// process group of its own, for supervisors that read its output and stop the whole group.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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
  // Told the program's process id once it has started (run_process and ManagedChild), before
  // anything is read from it; what it throws is ignored.
  std::function<void(pid_t)> on_start;
  // Work no one waits for at the program's end (a store's maintenance): refused once
  // end_waited_programs has run.
  bool background = false;
  // How the program ends with this process, a crash included (an editor or a terminal started
  // for the user is spawn_detached's and outlives it). Kill: the kernel's parent-death signal,
  // SIGKILL, set between fork and exec. The kernel sends it when the thread that forked ends, not
  // the process, so that thread outlives the program: run_process forks on the thread that waits
  // for it, ManagedChild on a thread of its own kept until it is reaped. Term: SIGTERM instead,
  // for a program that removes on it what it would leave half-done (git: its lock files, its
  // temporary files, a clone's half-made target), which a SIGKILL leaves for good; run_process
  // giving up on it (a time-out, `stop_when`) tells its group so too before it kills. LeftAlone:
  // nothing is set, for a program that watches its parent itself and ends with it everything it
  // started (the sandbox launcher, which a SIGKILL would end before it could end its sandbox) and
  // for a window the user works in (a merge tool), which the user closes. Finishes: nothing is
  // set and end_waited_programs leaves it out too, for a short program that killed half-way would
  // leave a file of the user's wrong (an agent program taking our entry out of its settings as the
  // program exits under its time limit).
  enum class AtOurEnd { Kill, Term, LeftAlone, Finishes };
  AtOurEnd at_our_end = AtOurEnd::Kill;
  // Asked by run_process at each turn of its wait (with a time-out, at least every 100 ms): true
  // ends the program as a time-out does (with what it started, and reaped), without
  // `timed_out`. A bound of the caller's on what the program does (what it writes).
  std::function<bool()> stop_when;
  // At most this many bytes of standard output, and as many of standard error, are kept; the rest
  // is read and dropped: a program that writes without end costs no more memory than that.
  std::optional<size_t> output_limit;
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

// `text` as one word of shell code: "'it'\''s'", single quotes, each inner one written as '\''.
std::string shell_quote(std::string_view text);

// Waits until the program exits, or the time-out ends it: its process group and every process
// descending from it are stopped and killed (a program left alone at our end, the sandbox
// launcher, is first told SIGTERM and given a few seconds to end its sandbox). Output is read while
// waiting; once the program itself has exited, what it wrote is collected and the call returns,
// even when a background process it left behind still holds the pipes open.
ProcessResult run_process(const ProcessOptions& options);

// At the program's end: every process group run_process still waits on gets SIGTERM (the callers
// see their programs killed by it), and background runs are refused from then on.
void end_waited_programs();
bool programs_ending();

// Starts a program that runs on its own (a double fork: it is never our child, so nothing has to
// reap it). Standard input is /dev/null, standard output and error are inherited; `cwd`, `env`
// and `clear_env` apply, `stdin_data`, `timeout` and `at_our_end` do not. Throws SpawnError when
// the program cannot be started.
void spawn_detached(const ProcessOptions& options);

// How a program ended.
struct ExitStatus {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  bool success() const { return exit_code == 0; }
};

// A long-running program in a process group of its own (the group's id is the program's pid),
// its standard output and error on pipes for the caller to read. Standard input is inherited, or
// with `stdin_data` a pipe that a thread of its own fills and then closes (a program that stops
// reading breaks it; what is still unwritten is dropped when the object is).
// `cwd`, `env` and `clear_env` of the options apply; `timeout` and `clock` do not.
// Safe to use from several threads: one thread waits and reaps, others may signal.
// Dropping it kills the program (not its group) and reaps it unless it was reaped already.
// With AtOurEnd::Kill (the default) or Term it is forked on a thread of its own, which waits until it is
// reaped: the thread that made the object may end first.
class ManagedChild {
 public:
  // Throws SpawnError when the program cannot be started.
  explicit ManagedChild(const ProcessOptions& options);
  ~ManagedChild();
  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;

  int pid() const { return pid_; }
  // The read ends of the output pipes, handed over once: the caller closes them (-1 afterwards).
  int release_stdout();
  int release_stderr();

  // Waits until the program has ended (it is not reaped) or `cancel_fd` becomes readable.
  // True when the program ended.
  bool wait_exit_or(int cancel_fd);
  // Reaps the program, waiting for it to end; the status of the first reap on later calls, empty
  // when the wait failed. Waits while a group stop is in progress, so the group's id stays
  // reserved until it is done.
  std::optional<ExitStatus> reap();
  // SIGTERM to the whole group, `grace`, then SIGKILL to the group. Nothing is sent (false) once
  // the program was reaped: its id may then name someone else's group.
  bool terminate_group(std::chrono::milliseconds grace);
  // SIGKILL to the program alone, unless it was reaped.
  void kill();
  // SIGKILL to the whole group at once, unless the program was reaped.
  void kill_group();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pidfd_ = -1;  // -1 where the kernel offers none: exits are then polled for
  int stdin_stop_ = -1;  // write end: wakes the standard-input writer to give up
  std::thread stdin_writer_;
  std::mutex mutex_;
  std::condition_variable released_;  // a group stop done, or the program reaped
  int holds_ = 0;  // group stops in progress
  bool reaped_ = false;
  // The thread that forked the program (AtOurEnd::Kill or Term), kept until it is reaped.
  std::thread forker_;
  std::optional<ExitStatus> status_;
};

// Finds a program on the given PATH text (or the process's PATH), in its absolute entries alone;
// empty when not found.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& path_env = std::nullopt);

// The absolute entries of a search path, in its order. An empty entry (the working directory, to
// a shell) or a relative one finds a program wherever a command happens to run: in a worktree, the
// agent's files.
std::string absolute_search_path(std::string_view path);

// The user's login shell: SHELL, or "/bin/sh" when it is unset, empty or not valid UTF-8.
std::string login_shell();

// A command the user's login shell runs (its PATH at start, where a program lies), read between
// two marker lines of the run's own: whatever the shell's start-up files print around the answer
// (a greeting, ssh-agent's "Agent pid N", a .bashrc that echoes) is never taken for it.
struct LoginShellRun {
  std::string shell;               // the program started
  std::vector<std::string> flags;  // before the command text: {"-lc"}, {"-li", "-c"}
  std::string command;             // shell code, run between the markers
  std::chrono::milliseconds timeout{5000};
  // The clock the time-out is measured on (steady_clock when empty); tests make it jump.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};
// What `command` printed, exactly, when the shell exited 0 within the time-out and printed both
// markers; otherwise nothing. A shell past the time-out is killed and reaped.
std::optional<std::string> login_shell_output(const LoginShellRun& run);


// Ends a forked child that could not exec, through the system call itself: nothing of the parent's
// may run in it (atexit work, or a sanitizer's end-of-process checks over the parent's threads,
// which would report them and change the exit status).
[[noreturn]] void exit_forked_child(int code);

}  // namespace vornelith

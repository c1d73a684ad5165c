#include "common/subprocess.hpp"

#include <linux/close_range.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "common/file_limit.hpp"
#include "common/hash.hpp"
#include "common/helper_threads.hpp"
#include "common/process_table.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace vornelith {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe failed: ") + std::strerror(errno), errno);
  r.fd = p[0];
  w.fd = p[1];
}

// The process groups run_process is waiting on, ended together when the program ends: each is
// in a group of its own, which nothing else signals, so a long git (a repack of the store) would
// outlive the program otherwise.
struct Waited {
  std::mutex mutex;
  std::set<pid_t> groups;
  bool ending = false;
};
Waited& waited() {
  static Waited* w = new Waited;  // never destroyed: threads may still run at exit
  return *w;
}

// Holds `pid` in the waited groups for the life of the run (a program that finishes on its own
// is never held).
class WaitedGroup {
 public:
  WaitedGroup(pid_t pid, ProcessOptions::AtOurEnd at_our_end)
      : pid_(at_our_end == ProcessOptions::AtOurEnd::Finishes ? 0 : pid) {
    if (pid_ <= 0) return;
    std::lock_guard lock(waited().mutex);
    waited().groups.insert(pid_);
  }
  WaitedGroup(const WaitedGroup&) = delete;
  WaitedGroup& operator=(const WaitedGroup&) = delete;
  ~WaitedGroup() {
    if (pid_ <= 0) return;
    std::lock_guard lock(waited().mutex);
    waited().groups.erase(pid_);
  }

 private:
  pid_t pid_;
};

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return is_executable_file(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  }
  std::string path = path_env ? *path_env : (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (!dir.starts_with('/')) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string absolute_search_path(std::string_view path) {
  std::string out;
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (entry.starts_with('/')) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0' || !utf8::is_valid(shell)) return "/bin/sh";
  return shell;
}

std::optional<std::string> login_shell_output(const LoginShellRun& run) {
  // Markers of this run alone, each printed on a line of its own whatever came before it.
  const std::string start = "vornelith-" + hex_encode(random_bytes(8));
  const std::string end = start + "-end";
  ProcessOptions options;
  options.argv.push_back(run.shell);
  options.argv.insert(options.argv.end(), run.flags.begin(), run.flags.end());
  options.argv.push_back("printf '\\n%s\\n' " + start + "; " + run.command + "; printf '\\n%s\\n' " + end);
  options.timeout = run.timeout;
  options.clock = run.clock;
  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!result.success()) return std::nullopt;
  const std::string opening = "\n" + start + "\n";
  const size_t begin = result.out.find(opening);
  if (begin == std::string::npos) return std::nullopt;
  const size_t from = begin + opening.size();
  const size_t stop = result.out.find("\n" + end + "\n", from);
  if (stop == std::string::npos) return std::nullopt;
  return result.out.substr(from, stop - from);
}

namespace {

// Everything the child needs, built in the parent: nothing after fork may allocate.
struct Prepared {
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argvp;
  std::string cwd;
};

void prepare(const ProcessOptions& o, Prepared& p) {
  if (o.argv.empty()) throw SpawnError("empty argument vector", EINVAL);
  std::map<std::string, std::string> env_map;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v) env_map[k] = *v;
    else env_map.erase(k);
  }
  // Under a walled step's rules, what its owner set for the programs it starts wins.
  for (const auto& [k, v] : helper_threads::walled_program_env()) env_map[k] = v;
  for (const auto& [k, v] : env_map) p.env_strings.push_back(k + "=" + v);
  for (auto& s : p.env_strings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);

  std::optional<std::string> child_path;
  if (auto it = env_map.find("PATH"); it != env_map.end()) child_path = it->second;
  auto program = find_program(o.argv[0], child_path ? child_path : std::optional<std::string>("/usr/bin:/bin"));
  if (!program) throw SpawnError("Failed to start " + o.argv[0] + ": program not found", ENOENT);
  p.program = program->string();

  p.args = o.argv;
  for (auto& a : p.args) p.argvp.push_back(a.data());
  p.argvp.push_back(nullptr);
  p.cwd = o.cwd ? o.cwd->string() : std::string();
}

// In the child: `fd` becomes standard input. Descriptors opened for it are close-on-exec, so that
// only the copy on 0 reaches the program; one that already is 0 keeps it only if cleared here.
void stdin_from(int fd) {
  if (fd == 0) {
    ::fcntl(0, F_SETFD, 0);
  } else {
    ::dup2(fd, 0);
  }
}

// The parent-death signal of a program that ends with this process (none: it is left alone).
int death_signal(ProcessOptions::AtOurEnd at_our_end) {
  switch (at_our_end) {
    case ProcessOptions::AtOurEnd::Kill: return SIGKILL;
    case ProcessOptions::AtOurEnd::Term: return SIGTERM;
    case ProcessOptions::AtOurEnd::LeftAlone:
    case ProcessOptions::AtOurEnd::Finishes: return 0;
  }
  return SIGKILL;
}

// In the child: ends with `parent` (when given) by `signal`, signals back to defaults, directory,
// exec; on failure the errno goes down `ex_fd` and the child exits.
[[noreturn]] void exec_child(const Prepared& p, int ex_fd, pid_t parent = 0, int signal = SIGKILL) {
  if (parent > 0) {
    ::prctl(PR_SET_PDEATHSIG, signal);
    // The parent ended before the signal was set: nothing would send it now.
    if (::getppid() != parent) exit_forked_child(127);
  }
  // Nothing of ours beyond the standard streams reaches the program, also descriptors that
  // libraries opened without close-on-exec (listening sockets would otherwise outlive their
  // server in every child).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  file_limit::restore_in_child();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    int e = errno;
    ssize_t ignored = ::write(ex_fd, &e, sizeof e);
    (void)ignored;
    exit_forked_child(127);
  }
  ::execve(p.program.c_str(), p.argvp.data(), p.envp.data());
  int e = errno;
  ssize_t ignored = ::write(ex_fd, &e, sizeof e);
  (void)ignored;
  exit_forked_child(127);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForkAlways = true;  // their runtimes know a fork's child, not one in our memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kForkAlways = true;
#else
constexpr bool kForkAlways = false;
#endif
#else
constexpr bool kForkAlways = false;
#endif

// What the child of start_program needs, prepared before it starts.
struct ChildStart {
  const Prepared* prepared;
  int stdin_fd;  // -1: /dev/null
  int out_fd, err_fd, ex_fd;
  pid_t parent;
  int death_signal;
};

[[noreturn]] void run_child(const ChildStart& c) {
  ::setpgid(0, 0);
  stdin_from(c.stdin_fd >= 0 ? c.stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::dup2(c.out_fd, 1);
  ::dup2(c.err_fd, 2);
  exec_child(*c.prepared, c.ex_fd, c.parent, c.death_signal);
}

int run_shared_child(void* arg) {
  // In this process's memory until its exec: no handler of ours may run here. Every signal came
  // blocked; each one handled is put back to its default (as the exec would) before exec_child
  // lets them through.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction was {};
    if (::sigaction(s, nullptr, &was) != 0 || was.sa_handler == SIG_DFL || was.sa_handler == SIG_IGN) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(s, &fallback, nullptr);
  }
  run_child(*static_cast<const ChildStart*>(arg));
}

// Starts the child that becomes the program. Not by fork: a fork of a large program holds its
// memory map's lock while it copies every page table, and leaves every page copy-on-write until
// the child's exec, which each of the program's threads then pays for in faults (a status beside
// the store's maintenance, which starts git after git, took a fifth longer). The child runs on a
// stack of its own in this process's memory, this thread waiting until it execs or exits, and
// makes system calls alone on what was prepared. -1 with errno when it cannot start.
pid_t start_program(const ChildStart& c) {
  if (kForkAlways) {
    const pid_t pid = ::fork();
    if (pid == 0) run_child(c);
    return pid;
  }
  constexpr size_t kStack = size_t{256} << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, was;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid = ::clone(run_shared_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildStart*>(&c));
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

void tell_started(const ProcessOptions& o, pid_t pid) {
  if (!o.on_start) return;
  try {
    o.on_start(pid);
  } catch (...) {
    // The run goes on: whoever asked only keeps a list.
  }
}

// Reads the exec failure report; 0 when the program started.
int read_exec_errno(int fd) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

[[noreturn]] void throw_start_failure(const ProcessOptions& o, int err) {
  std::string where = o.cwd ? " in " + o.cwd->string() : "";
  throw SpawnError("Failed to start " + o.argv[0] + where + ": " + std::strerror(err), err);
}

// When the child reports on `ex_fd` that its exec failed, reaps it and throws the start failure.
void throw_if_exec_failed(pid_t pid, int ex_fd, const ProcessOptions& o) {
  if (int exec_errno = read_exec_errno(ex_fd)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw_start_failure(o, exec_errno);
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to the program's standard input. A program that exits without reading all of it
// breaks the pipe: that must come back as EPIPE, never as a SIGPIPE that ends this whole
// process. The signal goes to this thread, so it is blocked here and a pending one taken back.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, size);
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return w;
}

// Reads whatever is in the pipe now, keeping at most `keep` bytes in all; closes it at end of file
// or on an error.
void drain(Fd& fd, std::string& sink, bool until_empty, size_t keep) {
  char buf[65536];
  while (fd.fd >= 0) {
    ssize_t k = ::read(fd.fd, buf, sizeof buf);
    if (k > 0) {
      if (sink.size() < keep) sink.append(buf, std::min(static_cast<size_t>(k), keep - sink.size()));
      if (!until_empty) return;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) return;
    fd.reset();
  }
}

void record_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
}

// The longest single wait: the child's exit is noticed at least this often even when something
// it started keeps the pipes open.
constexpr long long kMaxWaitMs = 100;
constexpr long long kIdleWaitMs = 5;

// How long a program run_process gives up on has, once told to end, to end its sandbox (a
// sandbox launcher) or remove what it would leave half-done (git).
constexpr std::chrono::seconds kEndGrace{3};

// Ends the program `pid` (not reaped) that run_process gives up on, with what it started: its
// process group and every descendant, in a group of its own or not. A sandbox launcher (left alone
// at the program's end) is told to end first: it ends every process of its sandbox however they
// forked, which a kill of the launcher would leave running where it has no namespaces. So is a
// program ended by SIGTERM at ours (git), its group with it (a repack's pack-objects, a hook): it
// removes its lock and temporary files, which a SIGKILL leaves for good (a `shallow.lock` that
// refuses every later fetch, a `packed-refs.lock` every ref deletion).
void end_program_tree(pid_t pid, const ProcessOptions& o, int& status) {
  if (o.at_our_end != ProcessOptions::AtOurEnd::Kill) {
    const bool term = o.at_our_end == ProcessOptions::AtOurEnd::Term;
    ::kill(term ? -pid : pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kEndGrace;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < until) {
      if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
        if (!term) return;
        reaped = true;
      }
      // What of its group still runs ends within the grace too, or is killed.
      if (reaped && ::kill(-pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped) {
      ::kill(-pid, SIGKILL);
      return;
    }
  }
  ::kill(pid, SIGSTOP);
  proc::kill_descendants(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

ProcessResult run_process(const ProcessOptions& o) {
  if (o.background && programs_ending()) throw SpawnError("the program is ending", ECANCELED);
  Prepared p;
  prepare(o, p);

  Fd in_r, in_w, out_r, out_w, err_r, err_w, ex_r, ex_w;
  if (o.stdin_data) make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(ex_r, ex_w);

  // Started here, on the thread that waits for the program until it is reaped.
  const pid_t self = ::getpid();
  const int signal = death_signal(o.at_our_end);
  const ChildStart start{&p, o.stdin_data ? in_r.fd : -1, out_w.fd, err_w.fd, ex_w.fd, signal ? self : 0, signal};
  pid_t pid = start_program(start);
  if (pid < 0) throw SpawnError(std::string("fork failed: ") + std::strerror(errno), errno);
  // Also here, so that the group exists before anyone may signal it.
  ::setpgid(pid, pid);
  const WaitedGroup held(pid, o.at_our_end);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ex_w.reset();

  throw_if_exec_failed(pid, ex_r.fd, o);
  tell_started(o, pid);

  ProcessResult r;
  using clock = std::chrono::steady_clock;
  auto now = [&] { return o.clock ? o.clock() : clock::now(); };
  const bool has_deadline = o.timeout.has_value();
  const clock::time_point deadline = has_deadline ? now() + *o.timeout : clock::time_point::max();
  size_t in_off = 0;
  if (o.stdin_data && o.stdin_data->empty()) in_w.reset();
  if (in_w.fd >= 0) set_nonblocking(in_w.fd);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);
  bool reaped = false;
  int status = 0;
  const size_t keep = o.output_limit.value_or(std::string().max_size());
  for (;;) {
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (reaped) {
      // Everything the program wrote before it exited is in the pipes now.
      drain(out_r, r.out, true, keep);
      drain(err_r, r.err, true, keep);
      break;
    }
    if (o.stop_when && o.stop_when()) break;  // killed below
    long long wait_ms = kMaxWaitMs;
    if (has_deadline) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = std::min(left, kMaxWaitMs);
    }
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (n == 0) {
      // Nothing left to read: the program has closed its ends and is usually exiting.
      if (!has_deadline) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        continue;
      }
      wait_ms = std::min(wait_ms, kIdleWaitMs);
    }
    int rc = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w.fd) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          in_w.reset();
          continue;
        }
        ssize_t w = write_no_sigpipe(in_w.fd, o.stdin_data->data() + in_off, o.stdin_data->size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= o.stdin_data->size()) in_w.reset();
        continue;
      }
      if (fds[i].fd == out_r.fd) drain(out_r, r.out, false, keep);
      else drain(err_r, r.err, false, keep);
    }
  }
  if (!reaped) end_program_tree(pid, o, status);
  record_status(r, status);
  return r;
}

bool programs_ending() {
  std::lock_guard lock(waited().mutex);
  return waited().ending;
}

void end_waited_programs() {
  std::lock_guard lock(waited().mutex);
  waited().ending = true;
  for (pid_t group : waited().groups) ::kill(-group, SIGTERM);
}

void exit_forked_child(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

void spawn_detached(const ProcessOptions& o) {
  Prepared p;
  prepare(o, p);
  Fd ex_r, ex_w;
  make_pipe(ex_r, ex_w);
  pid_t pid = ::fork();
  if (pid < 0) throw SpawnError(std::string("fork failed: ") + std::strerror(errno), errno);
  if (pid == 0) {
    // The middle process exits at once; the program becomes a child of init.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) exit_forked_child(grandchild < 0 ? 1 : 0);
    stdin_from(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    exec_child(p, ex_w.fd);
  }
  ex_w.reset();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (int exec_errno = read_exec_errno(ex_r.fd)) throw_start_failure(o, exec_errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw SpawnError("Failed to start " + o.argv[0] + ": fork failed", EAGAIN);
}

namespace {

ExitStatus to_exit_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.term_signal = WTERMSIG(status);
  return s;
}

// How often an exit is looked for where no pidfd can be had.
constexpr int kExitPollMs = 10;

}  // namespace

// Writes `data` into `fd` and closes it; gives up early when `stop` becomes readable or the pipe
// breaks. The descriptor is non-blocking, so a program that never reads cannot hold this up.
static void feed_stdin(int fd, int stop, std::string data) {
  set_nonblocking(fd);
  size_t done = 0;
  while (done < data.size()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t w = write_no_sigpipe(fd, data.data() + done, data.size() - done);
    if (w > 0) done += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);
  ::close(stop);
}

ManagedChild::ManagedChild(const ProcessOptions& o) {
  Prepared p;
  prepare(o, p);
  Fd in_r, in_w, stop_r, stop_w, out_r, out_w, err_r, err_w, ex_r, ex_w;
  if (o.stdin_data) {
    make_pipe(in_r, in_w);
    make_pipe(stop_r, stop_w);
  }
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(ex_r, ex_w);
  const int signal = death_signal(o.at_our_end);
  const bool follow = signal != 0;
  const pid_t self = ::getpid();
  auto start = [&]() -> pid_t {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      if (in_r.fd >= 0) stdin_from(in_r.fd);
      ::dup2(out_w.fd, 1);
      ::dup2(err_w.fd, 2);
      exec_child(p, ex_w.fd, follow ? self : 0, signal);
    }
    return child;
  };
  pid_t pid = -1;
  int fork_errno = 0;
  if (follow) {
    // The program's parent-death signal follows this thread, which lives until it is reaped (it
    // is made from the caller's, under the same walls). It owns the promise: nothing of this
    // frame is touched once the fork is told.
    std::promise<std::pair<pid_t, int>> forked;
    std::future<std::pair<pid_t, int>> told = forked.get_future();
    forker_ = std::thread([this, &start, forked = std::move(forked)]() mutable {
      const pid_t child = start();
      const int err = errno;
      forked.set_value({child, err});
      if (child < 0) return;
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return reaped_; });
    });
    std::tie(pid, fork_errno) = told.get();
  } else {
    pid = start();
    fork_errno = errno;
  }
  if (pid < 0) {
    if (forker_.joinable()) forker_.join();
    throw SpawnError(std::string("fork failed: ") + std::strerror(fork_errno), fork_errno);
  }
  // Also from this side, so that the group exists before anyone can signal it.
  ::setpgid(pid, pid);
  out_w.reset();
  err_w.reset();
  ex_w.reset();
  try {
    throw_if_exec_failed(pid, ex_r.fd, o);
  } catch (...) {
    // Reaped there: its thread ends.
    {
      std::lock_guard lock(mutex_);
      reaped_ = true;
    }
    released_.notify_all();
    if (forker_.joinable()) forker_.join();
    throw;
  }
  tell_started(o, pid);
  pid_ = pid;
  out_fd_ = out_r.fd;
  out_r.fd = -1;
  err_fd_ = err_r.fd;
  err_r.fd = -1;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  in_r.reset();
  if (o.stdin_data) {
    stdin_stop_ = std::exchange(stop_w.fd, -1);
    stdin_writer_ = std::thread(feed_stdin, std::exchange(in_w.fd, -1), std::exchange(stop_r.fd, -1), *o.stdin_data);
  }
}

ManagedChild::~ManagedChild() {
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return holds_ == 0; });
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  released_.notify_all();
  if (forker_.joinable()) forker_.join();
  if (stdin_stop_ >= 0) {
    // The writer may have finished and closed the other end already.
    char one = 1;
    ssize_t ignored = write_no_sigpipe(stdin_stop_, &one, 1);
    (void)ignored;
    ::close(stdin_stop_);
  }
  if (stdin_writer_.joinable()) stdin_writer_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

int ManagedChild::release_stdout() { return std::exchange(out_fd_, -1); }
int ManagedChild::release_stderr() { return std::exchange(err_fd_, -1); }

bool ManagedChild::wait_exit_or(int cancel_fd) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return true;
    }
    siginfo_t info{};
    // WNOWAIT: the program stays a zombie, so its pid and group id stay reserved until reap().
    int rc_wait = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc_wait == 0 && info.si_pid == pid_) return true;
    if (rc_wait < 0 && errno == ECHILD) return true;  // reaped elsewhere: reap() reports a failed wait
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {cancel_fd, POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    int rc = ::poll(fds, n, pidfd_ >= 0 ? -1 : kExitPollMs);
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return false;
  }
}

std::optional<ExitStatus> ManagedChild::reap() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return holds_ == 0; });
  if (reaped_) return status_;
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (w == pid_) status_ = to_exit_status(status);
  lock.unlock();
  released_.notify_all();
  return status_;
}

bool ManagedChild::terminate_group(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    ++holds_;
  }
  ::kill(-pid_, SIGTERM);
  std::this_thread::sleep_for(grace);
  ::kill(-pid_, SIGKILL);
  {
    std::lock_guard lock(mutex_);
    --holds_;
  }
  released_.notify_all();
  return true;
}

void ManagedChild::kill() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void ManagedChild::kill_group() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

}  // namespace vornelith

#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProcessResult run_process(const ProcessOptions& o) {
  if (o.argv.empty()) throw SpawnError("empty argument vector", EINVAL);

  // Build the child's environment in the parent: nothing after fork may allocate.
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
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::optional<std::string> child_path;
  if (auto it = env_map.find("PATH"); it != env_map.end()) child_path = it->second;
  auto program = find_program(o.argv[0], child_path ? child_path : std::optional<std::string>("/usr/bin:/bin"));
  if (!program) throw SpawnError("Failed to start " + o.argv[0] + ": program not found", ENOENT);
  std::string program_str = program->string();

  std::vector<std::string> args = o.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::string cwd = o.cwd ? o.cwd->string() : std::string();

  Fd in_r, in_w, out_r, out_w, err_r, err_w, ex_r, ex_w;
  if (o.stdin_data) make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(ex_r, ex_w);

  pid_t pid = ::fork();
  if (pid < 0) throw SpawnError(std::string("fork failed: ") + std::strerror(errno), errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    int in_fd = o.stdin_data ? in_r.fd : ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      ssize_t ignored = ::write(ex_w.fd, &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    ::execve(program_str.c_str(), argvp.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(ex_w.fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ex_w.reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(ex_r.fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string where = o.cwd ? " in " + o.cwd->string() : "";
    throw SpawnError("Failed to start " + o.argv[0] + where + ": " + std::strerror(exec_errno), exec_errno);
  }

  ProcessResult r;
  using clock = std::chrono::steady_clock;
  const bool has_deadline = o.timeout.has_value();
  const clock::time_point deadline = has_deadline ? clock::now() + *o.timeout : clock::time_point::max();
  size_t in_off = 0;
  if (o.stdin_data && o.stdin_data->empty()) in_w.reset();
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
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
        ssize_t w = ::write(in_w.fd, o.stdin_data->data() + in_off, o.stdin_data->size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= o.stdin_data->size()) in_w.reset();
        continue;
      }
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r.fd ? r.out : r.err;
      ssize_t k = ::read(which.fd, buf, sizeof buf);
      if (k > 0) sink.append(buf, static_cast<size_t>(k));
      else if (k == 0 || (errno != EINTR && errno != EAGAIN)) which.reset();
    }
  }
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace vornelith

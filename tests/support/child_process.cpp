#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vornelith::testing {

bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const std::string text(buf, static_cast<size_t>(n));
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

namespace {

// Writes `text` whole to the file at `path`; false when it cannot. Safe between fork and exec.
bool write_file_raw(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Fork and exec for a child that runs where no user namespace can be made (see ChildOptions). A
// step that fails is reported by the child through a close-on-exec pipe, so that the test fails
// saying which step, instead of running the child in the wrong mode.
pid_t spawn_without_user_namespaces(const std::vector<char*>& argp, const std::vector<char*>& envp,
                                    const std::filesystem::path& stderr_file) {
  const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  const std::string err_path = stderr_file.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    auto fail = [&](const char* step) {
      const int e = errno;
      const char* why = std::strerror(e);
      (void)!::write(report[1], step, std::strlen(step));
      (void)!::write(report[1], ": ", 2);
      (void)!::write(report[1], why, std::strlen(why));
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) fail("open the standard streams");
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::unshare(CLONE_NEWUSER) != 0) fail("unshare(CLONE_NEWUSER)");
    if (!write_file_raw("/proc/self/setgroups", "deny")) fail("write /proc/self/setgroups");
    if (!write_file_raw("/proc/self/uid_map", uid_map)) fail("write /proc/self/uid_map");
    if (!write_file_raw("/proc/self/gid_map", gid_map)) fail("write /proc/self/gid_map");
    if (!write_file_raw("/proc/sys/user/max_user_namespaces", "0")) fail("write user.max_user_namespaces");
    ::execve(argp[0], argp.data(), envp.data());
    fail("execve");
  }
  ::close(report[1]);
  std::string failure;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) failure.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  if (!failure.empty()) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("cannot start " + std::string(argp[0]) + " without user namespaces: " + failure);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& stderr_file, const ChildOptions& options) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (env.count(std::string(entry.substr(0, entry.find('='))))) continue;
    env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_store.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  if (options.no_user_namespaces) {
    pid_ = spawn_without_user_namespaces(argp, envp, stderr_file);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test may have blocked signals in its own threads; the program starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!wait_until([] { return false; }, limit)) return std::nullopt;
  running();
  return status_;
}

void ChildProcess::pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace vornelith::testing

#include "support/child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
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

// The child below makes raw system calls only: it is started by a plain clone, not fork(), whose
// child a thread sanitizer gives its helper thread back (and a process of two threads makes no
// user namespace), and no library wrapper may be trusted between that clone and the exec.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(number, a, b, c, d); }

// Writes `text` whole to the file at `path`; false when it cannot.
bool write_file_raw(const char* path, const std::string& text) {
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sys(SYS_write, fd, reinterpret_cast<long>(text.data()), static_cast<long>(text.size())) ==
                  static_cast<long>(text.size());
  sys(SYS_close, fd);
  return ok;
}

// Clone and exec for a child in namespaces of its own: where no user namespace can be made, with a
// small disk, or with covers (see ChildOptions). A step that fails is reported by the child through
// a close-on-exec pipe (its name and errno), so that the test fails saying which step, instead of
// running the child in the wrong mode.
pid_t spawn_in_namespaces(const std::vector<char*>& argp, const std::vector<char*>& envp,
                          const std::filesystem::path& stderr_file, const ChildOptions& options) {
  const std::string disk_at = options.small_disk ? options.small_disk->first.string() : std::string();
  const std::string disk_size = options.small_disk ? "size=" + std::to_string(options.small_disk->second) + ",mode=0700"
                                                   : std::string();
  // Each cover's layer is named relative to the directory the child stands in while it mounts the
  // overlay: the test's paths, wherever they lie, need no escaping in the mount's options.
  std::vector<std::pair<std::string, std::string>> covers;  // the layer, the directory
  std::vector<std::string> cover_options;
  for (const auto& cover : options.covers) {
    const std::string directory = cover.directory.string();
    if (!cover.directory.is_absolute() || directory.find_first_of(":,\\") != std::string::npos)
      throw std::runtime_error("a directory to cover must be absolute, without ':', ',' or a backslash: " + directory);
    covers.emplace_back(std::filesystem::absolute(cover.layer).string(), directory);
    cover_options.push_back("lowerdir=.:" + directory);
  }
  const bool mounts = !disk_at.empty() || !covers.empty();
  const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  const std::string err_path = stderr_file.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = static_cast<pid_t>(sys(SYS_clone, SIGCHLD, 0, 0, 0));
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("clone: ") + std::strerror(errno));
  }
  if (pid == 0) {
    auto fail = [&](const char* step) {
      const int e = errno;
      char code[16];
      int n = 0;
      for (int v = e; n == 0 || v > 0; v /= 10) code[n++] = static_cast<char>('0' + v % 10);
      sys(SYS_write, report[1], reinterpret_cast<long>(step), static_cast<long>(std::strlen(step)));
      sys(SYS_write, report[1], reinterpret_cast<long>(": errno "), 8);
      while (n > 0) sys(SYS_write, report[1], reinterpret_cast<long>(&code[--n]), 1);
      sys(SYS_exit_group, 127);
    };
    sigset_t none;
    sigemptyset(&none);
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof(long));
    const long in = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    const long out = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_WRONLY);
    const long err = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(err_path.c_str()), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) fail("open the standard streams");
    sys(SYS_dup3, in, 0, 0);
    sys(SYS_dup3, out, 1, 0);
    sys(SYS_dup3, err, 2, 0);
    if (sys(SYS_unshare, CLONE_NEWUSER | (mounts ? CLONE_NEWNS : 0)) != 0) fail("unshare");
    if (!write_file_raw("/proc/self/setgroups", "deny")) fail("write /proc/self/setgroups");
    if (!write_file_raw("/proc/self/uid_map", uid_map)) fail("write /proc/self/uid_map");
    if (!write_file_raw("/proc/self/gid_map", gid_map)) fail("write /proc/self/gid_map");
    if (mounts && ::syscall(SYS_mount, "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail("make the mounts private");
    if (!disk_at.empty() && ::syscall(SYS_mount, "tmpfs", disk_at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, disk_size.c_str()) != 0)
      fail("mount the small disk");
    if (!covers.empty()) {
      const long back = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("."), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (back < 0) fail("open the working directory");
      for (size_t i = 0; i < covers.size(); ++i) {
        if (sys(SYS_chdir, reinterpret_cast<long>(covers[i].first.c_str())) != 0) fail("enter a cover's layer");
        if (::syscall(SYS_mount, "overlay", covers[i].second.c_str(), "overlay", MS_RDONLY, cover_options[i].c_str()) != 0)
          fail("lay a cover over its directory");
      }
      if (sys(SYS_fchdir, back) != 0) fail("go back to the working directory");
      sys(SYS_close, back);
    }
    if (options.no_user_namespaces && !write_file_raw("/proc/sys/user/max_user_namespaces", "0"))
      fail("write user.max_user_namespaces");
    sys(SYS_execve, reinterpret_cast<long>(argp[0]), reinterpret_cast<long>(argp.data()),
        reinterpret_cast<long>(envp.data()));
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
    throw std::runtime_error("cannot start " + std::string(argp[0]) + " in its namespaces: " + failure);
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
  if (options.no_user_namespaces || options.small_disk || !options.covers.empty()) {
    pid_ = spawn_in_namespaces(argp, envp, stderr_file, options);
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

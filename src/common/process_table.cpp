#include "common/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "common/fs.hpp"

namespace vornelith::proc {

std::optional<ProcessStat> read_stat(pid_t pid) {
  const fs::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcessStat out;
  out.state = text[close + 2];
  // Fields 4 on: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime.
  std::istringstream rest(text.substr(close + 4));
  long long parent = 0;
  if (!(rest >> parent)) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  std::string skipped;
  for (int field = 5; field < 22; ++field)
    if (!(rest >> skipped)) return out;
  rest >> out.start_time;
  return out;
}

std::string boot_id() {
  try {
    std::string text = fs::read_file("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    if (auto stat = read_stat(static_cast<pid_t>(pid))) out[static_cast<pid_t>(pid)] = stat->parent;
  }
  ::closedir(dir);
  return out;
}

std::optional<std::vector<pid_t>> children(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return std::nullopt;
  std::vector<pid_t> out;
  bool listed = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string text;
    try {
      text = fs::read_file(tasks + "/" + e->d_name + "/children");
    } catch (const std::exception&) {
      continue;  // a thread that ended meanwhile, or no such file at all
    }
    listed = true;
    std::istringstream words(text);
    for (long long child; words >> child;) out.push_back(static_cast<pid_t>(child));
  }
  ::closedir(dir);
  if (!listed) return std::nullopt;
  return out;
}

namespace {

// A process of the tree: by its pidfd, else by its pid alone (then only one stopped here).
struct Held {
  pid_t pid = 0;
  fs::UniqueFd fd{-1};

  bool signal(int sig) const {
    if (fd) return ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0;
    return ::kill(pid, sig) == 0;
  }
  // Whether its pid names it still: it has not ended (its pidfd turns readable then, whoever may
  // signal it), or, without a pidfd, it is there at all (stopped here, it reaps nothing and ends
  // only as a zombie that keeps its pid).
  bool there() const {
    if (!fd) return ::kill(pid, 0) == 0;
    pollfd ended{fd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }
};

// How many looks at most: each stops what forked since the one before.
constexpr int kLooks = 100;

}  // namespace

void kill_descendants(pid_t root, const std::function<std::map<pid_t, pid_t>()>& table) {
  std::map<pid_t, Held> held;  // stopped here, or by a pidfd one that refused the stop (set-user-ID)
  auto still_there = [&](pid_t parent) { return parent == root || held.at(parent).there(); };
  for (int look = 0; look < kLooks; ++look) {
    std::multimap<pid_t, pid_t> below;
    for (const auto& [pid, parent] : table ? table() : parents()) below.emplace(parent, pid);
    bool fresh = false;
    // Down from `root`, each process after its parent.
    std::vector<pid_t> todo{root};
    std::set<pid_t> seen{root};
    while (!todo.empty()) {
      const pid_t parent = todo.back();
      todo.pop_back();
      const auto [first, last] = below.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        const pid_t pid = it->second;
        if (!seen.insert(pid).second) continue;
        if (held.count(pid)) {
          todo.push_back(pid);
          continue;
        }
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 && errno == ESRCH) continue;  // gone
        Held process{pid, fs::UniqueFd(fd)};
        // Read after the pidfd was opened, while the parent was ours: the pidfd names its child.
        const auto stat = read_stat(pid);
        if (!stat || stat->parent != parent || !still_there(parent)) continue;
        // One that refuses the stop is known by its pidfd all the same: what it started is looked for.
        if (!process.signal(SIGSTOP) && !process.fd) continue;
        held.emplace(pid, std::move(process));
        todo.push_back(pid);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  for (const auto& [pid, process] : held) process.signal(SIGKILL);
}

}  // namespace vornelith::proc

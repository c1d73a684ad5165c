#include "process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/fs.hpp"

namespace vornelith::process {

namespace {

// The parent and the state letter of a process, from /proc/<pid>/stat (whose command name, in
// parentheses, may itself hold spaces and parentheses: the fields follow the last ')').
// A process that ends meanwhile is no error: its read fails (ESRCH), and it is left out.
bool read_stat(pid_t pid, pid_t& parent, char& state) {
  const fs::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  state = text[close + 2];
  try {
    parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    pid_t parent = 0;
    char state = 0;
    if (read_stat(static_cast<pid_t>(pid), parent, state)) out[static_cast<pid_t>(pid)] = parent;
  }
  ::closedir(dir);
  return out;
}

}  // namespace

StoppedTrees::~StoppedTrees() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGCONT);
}

std::unique_ptr<StoppedTrees> stop_trees(const std::vector<pid_t>& roots, std::chrono::milliseconds settle) {
  std::set<pid_t> stopped;
  std::vector<pid_t> order;
  auto stop = [&](pid_t pid) {
    if (pid <= 1 || stopped.count(pid)) return false;
    if (::kill(pid, SIGSTOP) != 0) return false;
    stopped.insert(pid);
    order.push_back(pid);
    return true;
  };
  // The roots first, so that they fork no more while their trees are looked for.
  for (pid_t root : roots) stop(root);
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    const auto tree = parents();
    // Every process some of whose ancestors is stopped, in as many passes as the tree is deep.
    for (bool more = true; more;) {
      more = false;
      for (const auto& [pid, parent] : tree)
        if (stopped.count(parent) && stop(pid)) more = found = true;
    }
    if (!found) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (pid_t pid : order) {
    for (;;) {
      pid_t parent = 0;
      char state = 0;
      if (!read_stat(pid, parent, state) || state == 'T' || state == 't' || state == 'Z' || state == 'X') break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::make_unique<StoppedTrees>(std::move(order));
}

}  // namespace vornelith::process

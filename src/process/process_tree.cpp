#include "process/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "common/process_table.hpp"

namespace vornelith::process {

StoppedTrees::~StoppedTrees() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGCONT);
}

std::unique_ptr<StoppedTrees> stop_trees(const std::vector<pid_t>& roots, std::chrono::milliseconds settle,
                                         const std::vector<pid_t>& spared) {
  const std::set<pid_t> kept(spared.begin(), spared.end());
  std::set<pid_t> stopped;
  std::vector<pid_t> order;
  auto stop = [&](pid_t pid) {
    if (pid <= 1 || stopped.count(pid) || kept.count(pid)) return false;
    if (::kill(pid, SIGSTOP) != 0) return false;
    stopped.insert(pid);
    order.push_back(pid);
    return true;
  };
  // The roots first, so that they fork no more while their trees are looked for.
  for (pid_t root : roots) stop(root);
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    const auto tree = proc::parents();
    // Every process some of whose ancestors is stopped, in as many passes as the tree is deep.
    for (bool more = true; more;) {
      more = false;
      for (const auto& [pid, parent] : tree)
        if ((stopped.count(parent) || kept.count(parent)) && stop(pid)) more = found = true;
    }
    if (!found) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (pid_t pid : order) {
    for (;;) {
      const auto stat = proc::read_stat(pid);
      if (!stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X') break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::make_unique<StoppedTrees>(std::move(order));
}

}  // namespace vornelith::process

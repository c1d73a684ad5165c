#pragma once
// Holding a tree of processes still: every process descending from some roots is stopped
// (SIGSTOP) while the program changes files they could change under it, and let go (SIGCONT)
// afterwards.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

namespace vornelith::process {

// The processes stopped by stop_trees; dropping it sends each SIGCONT.
class StoppedTrees {
 public:
  explicit StoppedTrees(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
  ~StoppedTrees();
  StoppedTrees(const StoppedTrees&) = delete;
  StoppedTrees& operator=(const StoppedTrees&) = delete;
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// Stops every process whose chain of parents (as /proc tells it) reaches one of `roots`, the roots
// included, looking again until a look finds none new (what forks meanwhile is caught), and waits
// up to `settle` for each to show itself stopped. Processes that are gone are left out. Never fails.
// The `spared` (sandbox launchers, which watch the program and end their trees with it) go on
// running, what descends from them is stopped all the same.
std::unique_ptr<StoppedTrees> stop_trees(const std::vector<pid_t>& roots,
                                         std::chrono::milliseconds settle = std::chrono::milliseconds(500),
                                         const std::vector<pid_t>& spared = {});

}  // namespace vornelith::process

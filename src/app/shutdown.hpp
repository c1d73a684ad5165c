#pragma once
// The graceful shutdown at exit: the servers and the background machinery stopped in a fixed
// order under one time limit. Past the limit the rest is abandoned, but every terminal's program
// and every managed process group still gets SIGKILL, so nothing of ours outlives the program.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace vornelith::app {

inline constexpr std::chrono::milliseconds kShutdownLimit{5000};

// Tells a step that the time ran out: it stops waiting and returns.
class ShutdownCancel {
 public:
  bool cancelled() const { return flag_->load(); }
  void cancel() const { flag_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

struct ShutdownStep {
  std::string name;
  std::function<void(const ShutdownCancel&)> run;
};

// The ten steps over the state's members, in order: web remote, tool server, the agents'
// tool-server entries, file-sync watchers, sandbox proxy, base-update conflict resolvers,
// terminals, agent registry, processes, and the detached threads that hold a copy of the state.
std::vector<ShutdownStep> shutdown_steps(const state::AppState& app);

// Runs `steps` one after the other on a thread of their own and waits at most `limit`. True when
// they all finished. Otherwise the warning is logged, the step in progress is abandoned where it
// waits (no later step runs) and `on_timeout` runs before returning false.
bool run_shutdown(std::vector<ShutdownStep> steps, std::chrono::milliseconds limit, std::function<void()> on_timeout);

// The exit's shutdown of `app`: shutdown_steps under `limit`; on time-out the terminals' programs
// and the managed process groups are killed without waiting, and each detached thread still
// running is logged by name. True when every step finished.
bool graceful_shutdown(const state::AppState& app, std::chrono::milliseconds limit = kShutdownLimit);

// After the graceful shutdown: the terminals' manager, the shares' and joined sessions' tasks and
// the servers hold copies of the state; letting go of them ends the cycles (the servers' handles
// stay in their slots through the shutdown). Call it while the runtime still runs: a server's
// drop waits for its listener to close there.
void release_state_copies(state::AppState& app);

}  // namespace vornelith::app

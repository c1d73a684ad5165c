#pragma once
// The background tick: the one periodic maintenance task. It waits 10 s, then runs every 60 s
// without overlapping itself; each tick probes the network (offline it only runs the maintenance
// of every repository and its session store, which needs none),
// fetches at most three repositories, the least recently fetched first and none more often than
// every 300 s, runs the repository steps for each, tells the interface that fresh data arrived,
// and refreshes every session's open pull request. It runs as a background job of the runtime,
// which stops it at exit; the clock and the network probe are injectable.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/background_fetch.hpp"
#include "app/pull_request_refresh.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {

using TickTime = std::chrono::steady_clock::time_point;

class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TickTime now() = 0;
  // Waits until `deadline` (at once when it has passed); false when a stop was requested first.
  virtual bool sleep_until(TickTime deadline, std::stop_token stop) = 0;
};
std::shared_ptr<TickClock> system_tick_clock();

// A fixed public address reached on port 80.
inline constexpr const char* kDefaultProbeAddress = "1.1.1.1";

// Whether the system has a route to `address` port 80: a UDP socket bound to 0.0.0.0:0 and
// connected there (which sends nothing). Any failure is offline.
bool probe_network(const std::string& address);

// Start, period and interval of the tick, as the timer sees them: the first deadline at once;
// a late tick is followed at once, and the following ones a period after that.
class IntervalTimer {
 public:
  IntervalTimer(TickTime start, std::chrono::steady_clock::duration period) : next_(start), period_(period) {}
  TickTime deadline() const { return next_; }
  // The tick of `deadline()` began at `now`.
  void fired(TickTime now) { next_ = (now > next_ ? now : next_) + period_; }

 private:
  TickTime next_;
  std::chrono::steady_clock::duration period_;
};

// Waits `first_delay`, then runs `tick` at every deadline of an IntervalTimer of `period`, until
// the stop is requested. Each tick is awaited before the next wait.
void run_tick_loop(TickClock& clock, std::stop_token stop, std::chrono::steady_clock::duration first_delay,
                   std::chrono::steady_clock::duration period, const std::function<void()>& tick);

struct TickOptions {
  std::shared_ptr<TickClock> clock;  // the system clock when null
  std::string probe_address = kDefaultProbeAddress;
  std::function<bool()> probe;       // probe_network(probe_address) when empty
  FetchOptions fetch{};
  git_provider::ForgeClientFactory forge_clients;  // ForgeClient::make when empty
  std::chrono::seconds first_delay{10};
  std::chrono::seconds period{60};
  std::chrono::seconds refetch_after{300};
  size_t repositories_per_tick = 3;
};

// A registered repository: its path and the ids of the projects using it, in listing order.
struct RepositoryGroup {
  std::string path;
  std::vector<std::string> project_ids;
};

// What the repository step knows about credentials, URL and forge.
struct RepositoryAccess {
  std::optional<environment::GitRemoteAuth> credentials;
  std::optional<std::string> clone_url;
  std::optional<forge::ForgeInfo> forge;
};

class BackgroundTick {
 public:
  BackgroundTick(state::AppState app, TickOptions options = {});

  // The loop; returns once `stop` is requested.
  void run(std::stop_token stop);
  // One tick at the clock's present.
  void run_tick(std::stop_token stop = {});

  // The groups due now, at most `repositories_per_tick`, longest unfetched first; each taken path
  // is stamped now before anything is fetched.
  std::vector<RepositoryGroup> select_repositories(const std::vector<RepositoryGroup>& groups);
  // One repository step.
  void run_repository_step(const RepositoryGroup& group);

  // Until `stop`: whenever a file `pass-<name>` lies in `requests`, it is taken and a whole pass of
  // the maintenance runs at once on every repository it keeps (neither the hour's wait nor the
  // repository's need asked), then `pass-<name>.done` holds a line for each: its milliseconds,
  // "completed" or "failed", its path. The test setting VORNELITH_TEST_MAINTENANCE names the
  // directory, for a benchmark that times passes and steps beside them.
  void run_passes_asked(const std::filesystem::path& requests, std::stop_token stop);

  const TickOptions& options() const { return options_; }

 private:
  // The clone URL of the group's first project, none when it has none or cannot be read.
  std::optional<std::string> clone_url_of(const RepositoryGroup& group) const;

  state::AppState app_;
  TickOptions options_;
  std::map<std::string, TickTime> last_fetch_;
};

// The projects grouped by path, in the order the database lists them (by name).
std::vector<RepositoryGroup> list_repository_groups(const state::DatabaseSlot& database);

// Credentials, clone URL and forge of a group (its first project); the account is used only when
// it serves the origin remote's host and, for an https remote, its port
// (git_provider::serves_host: no port on either side is 443). The forge is read from
// `forge_url` (the origin URL that names it, accounts::git_provider::forge_origin_url) when given,
// else from `origin_url`.
RepositoryAccess resolve_repository_access(const state::DatabaseSlot& database, const RepositoryGroup& group,
                                           const std::optional<std::string>& origin_url,
                                           const std::optional<std::string>& forge_url = std::nullopt);

// "session:behind_base" for every ready session of the group's projects whose worktree exists and
// whose base update is not running.
void emit_base_divergence(state::AppState& app, const RepositoryGroup& group);

// Starts the tick as a background job of the state's runtime. False without a runtime.
bool start_background_tick(state::AppState& app, TickOptions options = {});

}  // namespace vornelith::app

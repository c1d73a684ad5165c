#include "app/shutdown.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agents/agent_pool.hpp"
#include "agents/tool_settings.hpp"
#include "common/log.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "environment/git_runs.hpp"
#include "file_sync/file_sync.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "mcp/server.hpp"
#include "process/process_manager.hpp"
#include "pty/pty_manager.hpp"
#include "state/database_slot.hpp"
#include "state/sandbox_proxy_slot.hpp"
#include "sharing/guest.hpp"
#include "sharing/host.hpp"
#include "web_remote/server.hpp"
#include "workspace/base_update.hpp"
#include "workspace/base_update_blocked.hpp"

namespace vornelith::app {
namespace {

auto logger() { return log::get("vornelith::app"); }

constexpr std::chrono::milliseconds kLockPoll{2};

// Waits for the lock only while the shutdown has time left; false once it has none. A lock won
// after the time ran out is given back: the step was abandoned and must not act late.
template <class Mutex>
bool lock_in_time(Mutex& mutex, const ShutdownCancel& cancel) {
  while (!mutex.try_lock()) {
    if (cancel.cancelled()) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
  if (!cancel.cancelled()) return true;
  mutex.unlock();
  return false;
}

template <class Mutex>
bool lock_shared_in_time(Mutex& mutex, const ShutdownCancel& cancel) {
  while (!mutex.try_lock_shared()) {
    if (cancel.cancelled()) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
  if (!cancel.cancelled()) return true;
  mutex.unlock_shared();
  return false;
}

void stop_web_remote(const state::AppState& app, const ShutdownCancel& cancel) {
  auto& slots = *app.web_remote;
  if (!lock_in_time(slots.server_mutex, cancel)) return;
  std::lock_guard lock(slots.server_mutex, std::adopt_lock);
  // The handle stays in the slot; only its listener goes.
  if (slots.server) slots.server->stop();
}

void close_tool_server(const state::AppState& app, const ShutdownCancel& cancel) {
  auto& slot = *app.tool_server;
  if (!lock_in_time(slot.mutex, cancel)) return;
  std::shared_ptr<mcp::McpHttpServer> server;
  {
    std::unique_lock lock(slot.mutex, std::adopt_lock);
    server = std::move(slot.server);
  }
  // Dropped outside the lock: the drop waits for the listener to close.
  server.reset();
}

void remove_agent_tool_entries(const state::AppState& app, const ShutdownCancel& cancel) {
  std::vector<db::AgentConfig> configs;
  {
    auto& slot = *app.database_slot;
    if (!lock_shared_in_time(slot.mutex, cancel)) return;
    std::shared_lock lock(slot.mutex, std::adopt_lock);
    if (!slot.database) return;
    try {
      configs = db::list_agent_configs(*slot.database);
    } catch (...) {
      // Nothing to undo without the list; the exit goes on.
      return;
    }
  }
  std::vector<agents::AgentProgram> programs;
  programs.reserve(configs.size());
  for (auto& config : configs) programs.push_back({config.agent_type, config.executable_path});
  if (!app.agent_tool_settings) return;
  try {
    app.agent_tool_settings->remove_user_mcp_configs(programs);
  } catch (...) {
    // The remover logs its own failures.
  }
}

void stop_sandbox_proxy(const state::AppState& app, const ShutdownCancel& cancel) {
  auto& slot = *app.sandbox_proxy;
  if (!lock_in_time(slot.mutex, cancel)) return;
  std::lock_guard lock(slot.mutex, std::adopt_lock);
  // Dropping the proxy closes its listener; relays already open end with their peers.
  slot.proxy = std::make_shared<sandbox::proxy::SharedSandboxProxy>();
}

// The local domains' DNS server and reverse proxy are dropped while the runtime whose loops their
// sockets and timers live on still stands: left to the state's end, they would outlive it.
void stop_local_domains(const state::AppState& app, const ShutdownCancel& cancel) {
  std::shared_ptr<local_domains::DnsServer> dns;
  std::shared_ptr<local_domains::ReverseProxy> proxy;
  if (lock_in_time(app.dns_server->mutex, cancel)) {
    std::unique_lock lock(app.dns_server->mutex, std::adopt_lock);
    dns = std::move(app.dns_server->server);
  }
  if (lock_in_time(app.reverse_proxy->mutex, cancel)) {
    std::unique_lock lock(app.reverse_proxy->mutex, std::adopt_lock);
    proxy = std::move(app.reverse_proxy->proxy);
  }
  if (proxy) proxy->stop();
  // Dropped outside the locks: each drop closes its listeners.
  proxy.reset();
  dns.reset();
}

// A conflict resolver agent runs in a process group of its own, which nothing else stops: ended
// here, or it outlives the program.
void stop_base_update_resolvers(const state::AppState& app, const ShutdownCancel& cancel) {
  std::vector<workspace::base_update::TaskHandle> tasks;
  {
    auto& registry = *app.base_update_runs;
    if (!lock_shared_in_time(registry.mutex, cancel)) return;
    std::shared_lock lock(registry.mutex, std::adopt_lock);
    for (const auto& entry : registry.runs) {
      std::lock_guard run_lock(entry.second->mutex);
      if (entry.second->run.resolver_task) tasks.push_back(*entry.second->run.resolver_task);
    }
  }
  if (tasks.empty()) return;
  for (const auto& task : tasks)
    if (task.abort) task.abort();
  workspace::base_update::wait_for_resolver_tasks();
}

}  // namespace

std::vector<ShutdownStep> shutdown_steps(const state::AppState& app) {
  std::vector<ShutdownStep> steps;
  steps.push_back({"web remote", [app](const ShutdownCancel& c) { stop_web_remote(app, c); }});
  steps.push_back({"tool server", [app](const ShutdownCancel& c) { close_tool_server(app, c); }});
  steps.push_back({"agent tool entries", [app](const ShutdownCancel& c) { remove_agent_tool_entries(app, c); }});
  steps.push_back({"file sync", [app](const ShutdownCancel&) {
                     if (app.file_sync) app.file_sync->shutdown();
                   }});
  steps.push_back({"sandbox proxy", [app](const ShutdownCancel& c) { stop_sandbox_proxy(app, c); }});
  steps.push_back({"local domains", [app](const ShutdownCancel& c) { stop_local_domains(app, c); }});
  steps.push_back({"base-update resolvers", [app](const ShutdownCancel& c) { stop_base_update_resolvers(app, c); }});
  steps.push_back({"terminals", [app](const ShutdownCancel&) {
                     if (app.pty_manager) app.pty_manager->shutdown_all();
                   }});
  steps.push_back({"agent registry", [app](const ShutdownCancel&) {
                     if (app.agent_pool) app.agent_pool->shutdown_all();
                   }});
  steps.push_back({"processes", [app](const ShutdownCancel&) {
                     if (app.processes) app.processes->shutdown_all();
                   }});
  // Last: the terminals and processes stopped above may be what such a thread waits on.
  steps.push_back({"detached threads", [app](const ShutdownCancel& c) {
                     if (app.detached_threads) app.detached_threads->wait([&c] { return c.cancelled(); });
                   }});
  // An end that got here left no git run to look for at the next start.
  steps.push_back({"git runs' record", [](const ShutdownCancel&) { environment::git_runs::forget_record(); }});
  return steps;
}

bool run_shutdown(std::vector<ShutdownStep> steps, std::chrono::milliseconds limit, std::function<void()> on_timeout) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
  };
  auto progress = std::make_shared<Progress>();
  ShutdownCancel cancel;
  std::thread body([steps = std::move(steps), progress, cancel] {
    for (const auto& step : steps) {
      if (cancel.cancelled()) break;
      try {
        step.run(cancel);
      } catch (...) {
        logger()->debug("Shutdown step {} failed", step.name);
      }
    }
    {
      std::lock_guard lock(progress->mutex);
      progress->done = true;
    }
    progress->done_signal.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(progress->mutex);
    finished = progress->done_signal.wait_for(lock, limit, [&] { return progress->done; });
  }
  if (finished) {
    body.join();
    return true;
  }
  cancel.cancel();
  logger()->warn("Graceful shutdown timed out; force-exiting (OS will clean up children)");
  // The step in progress may be stuck where no one can reach it; the process ends right after
  // this returns, so the body is left to go with it.
  body.detach();
  if (on_timeout) on_timeout();
  return false;
}

bool graceful_shutdown(const state::AppState& app, std::chrono::milliseconds limit) {
  return run_shutdown(shutdown_steps(app), limit, [app] {
    if (app.pty_manager) app.pty_manager->kill_all_now();
    if (app.processes) app.processes->kill_all_now();
    if (!app.detached_threads) return;
    for (const auto& name : app.detached_threads->running())
      logger()->warn("Still running past the shutdown's limit: {}", name);
  });
}

void release_state_copies(state::AppState& app) {
  app.pty_manager->set_app_handle(std::nullopt);
  if (app.sharing) app.sharing->shutdown();
  if (app.guest_sessions) app.guest_sessions->shutdown();
  {
    std::lock_guard lock(app.web_remote->server_mutex);
    app.web_remote->server.reset();
  }
  {
    std::lock_guard lock(app.tool_server->mutex);
    app.tool_server->server.reset();
  }
}

}  // namespace vornelith::app

/*
 * Builds the shared handles of the application state and implements the small locked services
 * behind them. The database and session manager accessors copy a handle out under the slot's lock,
 * so callers work without holding it. The start-up gate goes from unclaimed to running to
 * released, and a failed run returns it to unclaimed. Detached threads are listed before they
 * start and removed once their captures are destroyed, so shutdown can wait for the list to empty.
 */
#include "state/app_state.hpp"

#include <thread>

#include "agents/agent_pool.hpp"
#include "agents/tool_settings.hpp"
#include "common/error.hpp"
#include "common/hash.hpp"
#include "db/database.hpp"
#include "environment/git_credentials.hpp"
#include "environment/tool_manager_env.hpp"
#include "events/events.hpp"
#include "process/process_manager.hpp"
#include "sandbox/manager.hpp"
#include "settings/shared_settings.hpp"
#include "state/awesome_mcp_cache.hpp"
#include "state/convex_slot.hpp"
#include "state/database_slot.hpp"
#include "state/pending_connect_result.hpp"
#include "state/provider_queue.hpp"
#include "state/sandbox_proxy_slot.hpp"

namespace vornelith::state {

AppState::AppState()
    : events(std::make_shared<events::EventHub>()),
      pending_connect_result(std::make_shared<PendingConnectResult>()),
      settings(std::make_shared<settings::SharedSettings>()),
      database_slot(std::make_shared<DatabaseSlot>()),
      convex(std::make_shared<ConvexSlot>()),
      processes(std::make_shared<process::ProcessManager>()),
      awesome_mcp_cache(std::make_shared<AwesomeMcpCache>()),
      sandbox(std::make_shared<sandbox::SandboxManager>()),
      sandbox_proxy(std::make_shared<SandboxProxySlot>()),
      version_manager_resolver(std::make_shared<environment::version_manager::VersionManagerResolver>()),
      agent_pool(std::make_shared<agents::AgentPool>()),
      agent_tool_settings(std::make_shared<agents::AgentToolSettings>()),
      project_git_auth(std::make_shared<environment::ProjectGitAuthLookup>()),
      git_provider_queue(std::make_shared<ProviderQueue>(4)) {}

void DetachedThreads::start(std::string name, std::function<void()> work) {
  uint64_t id = 0;
  {
    // Listed before the thread exists, so a wait() that follows start() cannot miss it.
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->running.emplace(id, std::move(name));
  }
  // The thread holds its own reference to the bookkeeping: clearing `work` may destroy the last
  // copy of the state, and this object with it, yet the mutex and list are still needed
  // afterwards.
  std::thread([shared = shared_, id, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // The work reports its own failures; a throw must not end the program.
    }
    work = nullptr;  // its captures, the state's copy among them, are gone before it counts as ended
    {
      std::lock_guard lock(shared->mutex);
      shared->running.erase(id);
    }
    shared->ended.notify_all();
  }).detach();
}

bool DetachedThreads::wait(const std::function<bool()>& give_up) const {
  std::unique_lock lock(shared_->mutex);
  while (!shared_->running.empty()) {
    // Asked with the mutex held, so `give_up` must not call back into this object. An empty
    // function means no limit, and an already empty list returns true without asking.
    if (give_up && give_up()) return false;
    shared_->ended.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> DetachedThreads::running() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, name] : shared_->running) names.push_back(name);
  return names;
}

db::Database AppState::database() const {
  std::shared_lock lock(database_slot->mutex);
  if (!database_slot->database) throw Error::internal("Database not initialized");
  return *database_slot->database;
}

void AppState::set_database(db::Database database) {
  std::unique_lock lock(database_slot->mutex);
  database_slot->database = std::move(database);
}

std::shared_ptr<session::SessionManager> AppState::session_service() const {
  std::lock_guard lock(session_service_slot->mutex);
  if (!session_service_slot->manager) throw Error::internal("Session manager not initialized");
  return session_service_slot->manager;
}

void AppState::set_session_service(std::shared_ptr<session::SessionManager> manager) {
  std::lock_guard lock(session_service_slot->mutex);
  session_service_slot->manager = std::move(manager);
}

std::string SessionTokens::issue(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // A new session gets an empty entry here, which the next line fills with 32 random bytes as 64
  // hex digits; later calls return the same token until drop().
  auto& token = tokens_[session_id];
  if (token.empty()) token = hex_encode(random_bytes(32));
  return token;
}

std::optional<std::string> SessionTokens::session_of(std::string_view token) const {
  // An empty text would otherwise match an entry left empty when making its token threw.
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<std::string> found;
  // Every entry is compared, so the time taken tells nothing of which one matched.
  for (const auto& [session_id, held] : tokens_)
    if (constant_time_equal(held, token)) found = session_id;
  return found;
}

void SessionTokens::drop(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  tokens_.erase(session_id);
}

void ForgeClientCache::remove_account(const std::string& account_id) {
  std::unique_lock lock(mutex);
  std::erase_if(entries, [&](const auto& entry) { return entry.second.account_id == account_id; });
}

void StartupMigrationGate::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    running_ = false;
  }
  release_signal_.notify_all();
}

void StartupMigrationGate::mark_app_ready() {
  {
    std::lock_guard lock(mutex_);
    app_ready_ = true;
  }
  ready_signal_.notify_all();
}

StartupMigrationGate::Claim StartupMigrationGate::claim_run() {
  std::lock_guard lock(mutex_);
  // Release outranks a running claim. Two calls in a row give Claimed, then InProgress; after
  // end_failed_run() the next gives Claimed again, and after release() AlreadyReleased.
  if (released_) return Claim::AlreadyReleased;
  if (running_) return Claim::InProgress;
  running_ = true;
  return Claim::Claimed;
}

void StartupMigrationGate::end_failed_run() {
  std::lock_guard lock(mutex_);
  // Threads in wait() sleep on, since their condition is the release alone.
  running_ = false;
}

void StartupMigrationGate::wait() {
  std::unique_lock lock(mutex_);
  // Counted under the lock that the wait gives up only as it falls asleep, so a caller who reads 1
  // from waiting() knows that a later release() will reach that thread.
  ++waiting_;
  release_signal_.wait(lock, [&] { return released_; });
  --waiting_;
}

bool StartupMigrationGate::wait_app_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping and again at the timeout, so a gate already ready returns
  // true even with a timeout of zero.
  return ready_signal_.wait_for(lock, timeout, [&] { return app_ready_; });
}

bool StartupMigrationGate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool StartupMigrationGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

size_t StartupMigrationGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::shared_ptr<std::mutex> WorktreeLockMap::entry(const std::string& short_sid) {
  std::lock_guard lock(mutex_);
  // The map's lock covers only the lookup. The caller locks the returned mutex itself, so long
  // work on one session does not hold up others.
  auto& slot = entries_[short_sid];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace vornelith::state

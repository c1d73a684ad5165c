#pragma once
// A pool of SQLite connections to one file: opened on demand up to a maximum, at least a minimum
// kept open, closed after an idle period or a maximum life, tested before it is handed out, and
// callers that must wait served strictly in order of arrival.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "db/sqlite.hpp"

namespace vornelith::db {

struct PoolOptions {
  size_t max_connections = 25;
  size_t min_connections = 2;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  bool test_before_acquire = true;
  // A wait for a connection longer than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold = std::chrono::seconds(2);
};

// The text of the error when no connection became free in time.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

class Pool;

// A connection lent by the pool; it goes back when this is destroyed. A transaction left open on
// it is rolled back first, and a connection that cannot be brought back to a clean state is closed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  using Clock = std::chrono::steady_clock;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  void give_back() noexcept;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  Clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Connector = std::function<std::unique_ptr<Connection>()>;

  // Opens the minimum number of connections before it returns, so a file that can be neither
  // opened nor created fails here.
  static std::shared_ptr<Pool> open(Connector connect, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits (in order of arrival) up to the acquire time-out; then throws SqlError(kPoolTimedOut).
  PooledConnection acquire();

  struct Stats {
    size_t open = 0;     // connections open, lent or idle (or being opened)
    size_t idle = 0;
    size_t waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> conn;  // handed over by a releasing caller
    Clock::time_point created{};
    bool may_open = false;  // handed a free place to open a connection of its own
  };

  Pool(Connector connect, PoolOptions options);
  friend class PooledConnection;
  void give_back(std::unique_ptr<Connection> conn, Clock::time_point created) noexcept;
  // With the lock held: hand a free place to the first waiter, or shrink the count.
  void pass_place_locked();
  bool expired(Clock::time_point created, Clock::time_point now) const;
  // Opens a connection into a place already counted; on failure the place is passed on.
  PooledConnection open_into_place(Clock::time_point started);
  PooledConnection lend(std::unique_ptr<Connection> conn, Clock::time_point created, Clock::time_point started);
  void maintain();

  Connector connect_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;
  size_t open_ = 0;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  std::thread maintenance_;
};

}  // namespace vornelith::db

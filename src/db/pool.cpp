/*
 * Lends database connections to callers and takes them back, with one mutex guarding the idle
 * list, the queue of waiters and the count of open places. acquire takes an idle connection, opens
 * one while there is room, or queues; give_back hands the connection straight to the first waiter
 * or puts it on the idle list. The count covers places rather than finished connections, so it is
 * raised before a connection is opened and a failed opening must pass its place on. A maintenance
 * thread closes old connections and refills the minimum. Connections are opened, tested and closed
 * outside the lock once the pool is running.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <vector>

#include "common/log.hpp"

namespace vornelith::db {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vornelith::db"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// PooledConnection

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

// Does nothing on a moved-from object, whose pointers are null, so a connection is returned once
// only.
void PooledConnection::give_back() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(Connector connect, PoolOptions options) : connect_(std::move(connect)), options_(options) {
  // A maximum of 0 would leave every caller waiting until the time-out. The minimum is then cut to
  // the maximum: 30 with a maximum of 25 becomes 25.
  if (options_.max_connections == 0) options_.max_connections = 1;
  options_.min_connections = std::min(options_.min_connections, options_.max_connections);
}

std::shared_ptr<Pool> Pool::open(Connector connect, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(connect), options));
  size_t initial = std::max<size_t>(pool->options_.min_connections, 1);
  for (size_t i = 0; i < initial; ++i) {
    auto conn = pool->connect_();
    auto now = Clock::now();
    pool->idle_.push_back(Idle{std::move(conn), now, now});
    ++pool->open_;
  }
  // The thread gets a plain pointer, since a shared one would keep the pool alive for good. The
  // destructor joins the thread before the members go.
  pool->maintenance_ = std::thread([p = pool.get()] { p->maintain(); });
  return pool;
}

Pool::~Pool() {
  {
    // Set under the lock so that the maintenance thread cannot miss the wake-up between its check
    // and its wait. No connection is still lent here, because each lent one holds a shared pointer
    // to the pool.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size(), waiters_.size()};
}

bool Pool::expired(Clock::time_point created, Clock::time_point now) const {
  return now - created >= options_.max_lifetime;
}

void Pool::pass_place_locked() {
  if (!waiters_.empty() && !stopping_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->may_open = true;
    w->cv.notify_one();
  } else {
    --open_;
  }
}

PooledConnection Pool::acquire() {
  const auto started = Clock::now();
  std::vector<std::unique_ptr<Connection>> to_close;  // closed outside the lock
  std::unique_lock lock(mutex_);
  // Nobody is queued: take an idle connection, or open one while there is room.
  if (waiters_.empty()) {
    while (!idle_.empty()) {
      // Takes the connection returned last, so the others stay idle at the front and can reach
      // their idle time-out.
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      if (expired(item.created, Clock::now())) {
        to_close.push_back(std::move(item.conn));
        --open_;
        continue;
      }
      lock.unlock();
      to_close.clear();
      return lend(std::move(item.conn), item.created, started);
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      to_close.clear();
      return open_into_place(started);
    }
  }
  // Queue up behind the callers already waiting; a releasing caller hands over its connection
  // (or its place, when the connection was closed) to the first in the queue.
  Waiter me;
  waiters_.push_back(&me);
  // The condition is checked under the lock even at the deadline, so a connection handed over at
  // the last moment is used. If it is false, the entry is still queued and must be removed,
  // because it lives on this stack.
  bool served = me.cv.wait_until(lock, started + options_.acquire_timeout, [&] { return me.conn || me.may_open; });
  if (!served) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    throw SqlError(kPoolTimedOut);
  }
  lock.unlock();
  to_close.clear();
  if (me.conn) return lend(std::move(me.conn), me.created, started);
  return open_into_place(started);
}

PooledConnection Pool::lend(std::unique_ptr<Connection> conn, Clock::time_point created, Clock::time_point started) {
  // A connection that fails its test is closed but its place stays counted, so the replacement
  // opens into it without changing the count.
  if (options_.test_before_acquire && !conn->ping()) {
    logger()->warn("Closing a database connection that failed its test before use");
    conn.reset();
    return open_into_place(started);
  }
  auto waited = Clock::now() - started;
  if (waited > options_.slow_acquire_threshold)
    logger()->warn("Waited {} ms for a database connection",
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  return PooledConnection(shared_from_this(), std::move(conn), created);
}

PooledConnection Pool::open_into_place(Clock::time_point started) {
  std::unique_ptr<Connection> conn;
  try {
    conn = connect_();
  } catch (...) {
    std::lock_guard lock(mutex_);
    // Without this, a failed opening would use up a place for good; a waiter that receives it
    // tries to open a connection itself.
    pass_place_locked();
    throw;
  }
  auto waited = Clock::now() - started;
  if (waited > options_.slow_acquire_threshold)
    logger()->warn("Waited {} ms for a database connection",
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  return PooledConnection(shared_from_this(), std::move(conn), Clock::now());
}

void Pool::give_back(std::unique_ptr<Connection> conn, Clock::time_point created) noexcept {
  bool broken = false;
  if (conn->in_transaction()) {
    try {
      conn->execute_script("ROLLBACK");
    } catch (const std::exception& e) {
      logger()->warn("Failed to roll back a transaction left open: {}", e.what());
    }
    // Asked again rather than judged by the exception, since SQLite may already have ended the
    // transaction when ROLLBACK fails.
    broken = conn->in_transaction();
  }
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (broken || stopping_ || expired(created, now)) {
      to_close = std::move(conn);
      pass_place_locked();
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->created = created;
      // Notified while the lock is held: the waiter cannot return and destroy its condition
      // variable before this call is done.
      w->cv.notify_one();
    } else {
      idle_.push_back(Idle{std::move(conn), created, now});
    }
  }
}

void Pool::maintain() {
  using namespace std::chrono;
  // Half the shorter limit, kept within 5 ms and 30 s: the defaults of 600 s and 1800 s give 300
  // s, cut to 30 s.
  auto interval = std::min(options_.idle_timeout, options_.max_lifetime) / 2;
  interval = std::clamp<milliseconds>(duration_cast<milliseconds>(interval), milliseconds(5), seconds(30));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stop_cv_.wait_for(lock, interval, [&] { return stopping_; });
    if (stopping_) break;
    auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> to_close;
    // Oldest idle first: close what lived too long, and what idled too long above the minimum.
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool too_old = expired(it->created, now);
      // The count falls within the loop, so idle closing stops at the minimum: of five idle
      // connections with a minimum of 2, three go. Age ignores the minimum.
      bool idle_too_long = now - it->idle_since >= options_.idle_timeout && open_ > options_.min_connections;
      if (too_old || idle_too_long) {
        to_close.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    size_t missing = open_ < options_.min_connections ? options_.min_connections - open_ : 0;
    // Places are reserved before the lock is released, so callers of acquire count them and the
    // maximum holds.
    open_ += missing;
    lock.unlock();
    to_close.clear();
    for (size_t i = 0; i < missing; ++i) {
      try {
        // Goes through give_back so that a waiter is served first, and so that a connection opened
        // during shutdown is closed.
        give_back(connect_(), Clock::now());
      } catch (const std::exception& e) {
        logger()->warn("Failed to open a database connection: {}", e.what());
        std::lock_guard relock(mutex_);
        pass_place_locked();
      }
    }
    lock.lock();
  }
}

}  // namespace vornelith::db

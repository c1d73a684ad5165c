#pragma once
// The program database: one connection pool and one write lock, shared by every copy of the
// handle (copying is cheap).
//
// Reads run on a pooled connection without the lock:
//   auto rows = db.query("SELECT id, name FROM projects WHERE group_id = ?1", group_id);
//   db.read([&](db::Connection& c) { ... several reads ... });
// Every statement that changes rows or schema runs under the write lock:
//   db.execute("UPDATE projects SET name = ?1 WHERE id = ?2", name, id);      // one statement
//   db.transaction([&](db::Connection& c) { c.execute(...); c.execute(...); }); // all or nothing
// The lock is taken before a connection, and released on every path (exceptions included).
// Never ask for the lock again while holding it (inside write/transaction): it is not re-entrant.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/write_lock.hpp"

namespace vornelith::db {

// The held write lock together with the pool, for one writing statement. It pins no connection.
class WritePoolGuard {
 public:
  WritePoolGuard(WriteGuard guard, std::shared_ptr<Pool> pool) : guard_(std::move(guard)), pool_(std::move(pool)) {}
  Pool& pool() const { return *pool_; }
  void release() noexcept { guard_.release(); }

 private:
  WriteGuard guard_;
  std::shared_ptr<Pool> pool_;
};

inline constexpr const char* kDatabaseFileName = "vornelith.db";

class Database {
 public:
  struct Options {
    PoolOptions pool;
    Connection::Settings connection;
  };

  // Opens (creating when missing, mode 0600, unless options.connection.create is false) exactly
  // this file and its pool; fails when no first connection can be made.
  static Database open(const std::filesystem::path& file, const Options& options);
  static Database open(const std::filesystem::path& file) { return open(file, Options{}); }

  // Base schema, then every migration step and backfill, in order. Safe to run again.
  void migrate() const;
  // Row repairs run by migrate(); exposed for the tools that open the same file.
  void dedupe_agent_configs_by_type() const;
  void backfill_codex_cli_session_ids() const;

  const std::filesystem::path& path() const { return shared_->path; }
  // "sqlite:<path>?mode=rwc" ("?mode=rw" when not creating), for logs only: the file is always
  // opened by its exact path.
  const std::string& connection_string() const { return shared_->connection_string; }

  // Waits (in order of arrival, without time limit) for the write lock.
  WriteGuard write_lock() const { return WriteGuard(shared_->write_mutex); }
  WritePoolGuard write_pool() const { return WritePoolGuard(write_lock(), shared_->pool); }
  Pool& pool() const { return *shared_->pool; }
  PooledConnection acquire() const { return shared_->pool->acquire(); }
  // Writers holding or waiting for the write lock (for tests and diagnostics).
  uint64_t writers_queued() const { return shared_->write_mutex->queued(); }

  // fn(Connection&) on a pooled connection, without the lock: for reads.
  template <class F>
  decltype(auto) read(F&& fn) const {
    auto conn = acquire();
    return std::forward<F>(fn)(*conn);
  }

  // fn(Connection&) under the write lock: for one write, or several that may land separately.
  template <class F>
  decltype(auto) write(F&& fn) const {
    auto guard = write_lock();
    auto conn = acquire();
    return std::forward<F>(fn)(*conn);
  }

  // fn(Connection&) in one transaction under the write lock: committed when fn returns, rolled
  // back when it throws.
  template <class F>
  auto transaction(F&& fn) const {
    auto guard = write_lock();
    auto conn = acquire();
    Transaction tx(*conn);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
      std::forward<F>(fn)(*conn);
      tx.commit();
    } else {
      auto result = std::forward<F>(fn)(*conn);
      tx.commit();
      return result;
    }
  }

  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.query(sql, args...); });
  }
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.query_one(sql, args...); });
  }
  template <class T, class... A>
  std::optional<T> query_value(std::string_view sql, const A&... args) const {
    return read([&](Connection& c) { return c.template query_value<T>(sql, args...); });
  }
  // One writing statement under the write lock; returns the number of rows changed.
  template <class... A>
  int64_t execute(std::string_view sql, const A&... args) const {
    return write([&](Connection& c) { return c.execute(sql, args...); });
  }

 private:
  struct Shared {
    std::filesystem::path path;
    std::string connection_string;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<FifoMutex> write_mutex = std::make_shared<FifoMutex>();
  };
  explicit Database(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// "sqlite:" + the path (invalid UTF-8 replaced, backslashes as forward slashes) + "?mode=rwc", or
// "?mode=rw" for a file that is never created.
std::string connection_string_for(const std::filesystem::path& file, bool create = true);

}  // namespace vornelith::db

// The write lock (writers in order of arrival, released on every path) and the connection pool
// (reads beside a write, a bounded wait, waiters in order, idle connections closed).

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Waits for a condition that another thread brings about; fails the test after a generous limit.
template <class F>
void await(F&& condition) {
  // The deadline is fixed once, so the 10 seconds bound the whole wait rather than each poll. A
  // failed ASSERT_LT returns only from await, so the calling test carries on with its next line.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    std::this_thread::sleep_for(1ms);
  }
}

// Member order matters: open() uses tmp, so tmp must be built before db, and it is destroyed after
// db. Tests call open() again for a second Database on the same file with its own pool limits,
// hence IF NOT EXISTS.
struct DbFixture : ::testing::Test {
  TempDir tmp;
  Database db = open();
  Database open(Database::Options options = {}) {
    auto d = Database::open(tmp / "vornelith.db", options);
    d.execute("CREATE TABLE IF NOT EXISTS t (v INTEGER NOT NULL)");
    return d;
  }
  int64_t count() const { return *db.query_value<int64_t>("SELECT COUNT(*) FROM t"); }
};

TEST_F(DbFixture, WritersAreServedInOrderOfArrival) {
  // Holding the lock here makes the writers below pile up instead of finishing one by one.
  auto held = db.write_lock();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      db.write([&](Connection& c) {
        c.execute("INSERT INTO t (v) VALUES (?1)", i);
        std::lock_guard lock(m);
        order.push_back(i);
      });
    });
    // Writer i + 1 starts only once writer i is counted, which fixes the order of arrival. For i =
    // 0 the count must reach 2, for i = 5 it must reach 7.
    await([&] { return db.writers_queued() == static_cast<uint64_t>(i) + 2; });  // holder + queued writers
  }
  held.release();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::vector<int64_t> stored;
  // Row ids grow with each insert, so the table gives a second record of the order, independent of
  // the vector.
  for (const auto& r : db.query("SELECT v FROM t ORDER BY rowid")) stored.push_back(r.get<int64_t>("v"));
  EXPECT_EQ(stored, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(db.writers_queued(), 0u);
}

TEST_F(DbFixture, AFailingWriteReleasesTheLockForTheNextWriter) {
  auto held = db.write_lock();
  std::string failure;
  std::thread failing([&] {
    try {
      db.execute("INSERT INTO missing_table VALUES (1)");
    } catch (const Error& e) {
      failure = e.display();
    }
  });
  // The failing writer must be queued before the next one starts; otherwise the next writer could
  // run first and prove nothing about the release.
  await([&] { return db.writers_queued() == 2; });
  std::thread next([&] { db.execute("INSERT INTO t (v) VALUES (1)"); });
  await([&] { return db.writers_queued() == 3; });
  held.release();
  failing.join();
  next.join();
  EXPECT_EQ(failure, "Database error: no such table: missing_table");
  EXPECT_EQ(count(), 1);

  // The same for a transaction whose body throws, and for a write_pool guard dropped by an exception.
  EXPECT_THROW(db.transaction([](Connection& c) {
    // This insert succeeds before the throw, so the row must be rolled back. The final count of 2
    // covers only the values 1 and 3.
    c.execute("INSERT INTO t (v) VALUES (2)");
    throw Error::internal("stop");
  }),
               Error);
  EXPECT_THROW(
      [&] {
        // The lambda gives the guard a scope that the NOT NULL failure unwinds while the guard is
        // still held.
        auto guard = db.write_pool();
        guard.pool().acquire()->execute("INSERT INTO t (v) VALUES (NULL)");
      }(),
      Error);
  EXPECT_EQ(db.writers_queued(), 0u);
  db.execute("INSERT INTO t (v) VALUES (3)");
  EXPECT_EQ(count(), 2);
}

TEST_F(DbFixture, ReadsRunWhileAWriteIsInProgress) {
  // The two promises hold the transaction open around the read: written reports the uncommitted
  // insert, and read_done lets the commit go ahead.
  std::promise<void> written, read_done;
  std::thread writer([&] {
    db.transaction([&](Connection& c) {
      c.execute("INSERT INTO t (v) VALUES (1)");
      written.set_value();
      read_done.get_future().wait();
    });
  });
  written.get_future().wait();
  auto reader = std::async(std::launch::async, [&] { return count(); });
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "a read waited for the write";
  EXPECT_EQ(reader.get(), 0);  // the uncommitted row is not seen
  read_done.set_value();
  writer.join();
  EXPECT_EQ(count(), 1);
}

TEST_F(DbFixture, WhenEveryConnectionIsBusyOneMoreReaderTimesOut) {
  Database::Options options;
  options.pool.acquire_timeout = 100ms;
  auto small = open(options);
  std::vector<PooledConnection> busy;
  // max_connections keeps its default here, and these 25 connections use it up.
  for (int i = 0; i < 25; ++i) busy.push_back(small.acquire());
  EXPECT_EQ(small.pool().stats().open, 25u);
  auto started = std::chrono::steady_clock::now();
  try {
    small.query("SELECT 1");
    FAIL() << "the 26th reader got a connection";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Database error: pool timed out while waiting for an open connection");
    EXPECT_EQ(e.code_name(), "database");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // A reader that gave up must also leave the queue, or a returned connection could be offered to
  // nobody.
  EXPECT_EQ(small.pool().stats().waiting, 0u);
  busy.pop_back();
  EXPECT_EQ(small.query_value<int64_t>("SELECT 1"), 1);
}

TEST_F(DbFixture, WaitingReadersAreServedInOrderAndSlowWaitsAreLogged) {
  Database::Options options;
  options.pool.max_connections = 2;
  // With a threshold of zero, any wait counts as slow.
  options.pool.slow_acquire_threshold = 0ms;
  auto small = open(options);
  testing::LogCapture logs;
  std::vector<PooledConnection> busy;
  busy.push_back(small.acquire());
  busy.push_back(small.acquire());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      // The connection is declared before the lock guard, so it is destroyed after it: the reader
      // records its number before the next one can be served. Since busy keeps the other
      // connection, just one circulates.
      auto c = small.acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    });
    await([&] { return small.pool().stats().waiting == static_cast<size_t>(i) + 1; });
  }
  busy.pop_back();  // each reader hands its connection to the next on leaving
  for (auto& t : readers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(logs.contains("warning vornelith::db: Waited ")) << "no slow-acquire warning";
}

TEST_F(DbFixture, IdleConnectionsAboveTheMinimumAreClosed) {
  Database::Options options;
  options.pool.idle_timeout = 20ms;
  auto pooled = open(options);
  {
    std::vector<PooledConnection> many;
    for (int i = 0; i < 6; ++i) many.push_back(pooled.acquire());
    EXPECT_EQ(pooled.pool().stats().open, 6u);
  }
  // The floor of 2 comes from the default options, as only the idle timeout is set above.
  await([&] { return pooled.pool().stats().open == 2; });
  EXPECT_EQ(pooled.query_value<int64_t>("SELECT 1"), 1);
}

}  // namespace
}  // namespace vornelith::db

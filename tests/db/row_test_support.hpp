#pragma once
// A migrated program database in a temp dir, and small helpers for the tests of row records.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::db::testing {

struct MigratedDb : ::testing::Test {
  vornelith::testing::TempDir tmp;
  Database db = [this] {
    auto d = Database::open(tmp / "vornelith.db");
    d.migrate();
    return d;
  }();

  int64_t count(const std::string& sql) { return db.query_value<int64_t>(sql).value_or(-1); }
  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    return db.query_value<int64_t>(sql, args...).value_or(-1);
  }
};

// Runs each writer on a thread of its own, queued for the write lock behind a hold that is kept
// until every writer waits for it (or has finished without asking), then lets them go in order.
// Whatever a writer reads before it takes the lock it has then read before any of them wrote, so
// a read and a write that are not one step under the lock show as a lost or doubled write every
// time, not only when the threads happen to interleave. A writer that throws fails the test.
inline void run_writers_queued_together(const Database& db, const std::vector<std::function<void()>>& writers) {
  std::vector<std::exception_ptr> failures(writers.size());
  auto finished = std::make_unique<std::atomic<bool>[]>(writers.size());
  std::vector<std::thread> threads;
  {
    auto held = db.write_lock();
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          writers[i]();
        } catch (...) {
          failures[i] = std::current_exception();
        }
        finished[i] = true;
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (db.writers_queued() < i + 2 && !finished[i]) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "writer " << i << " never asked for the write lock";
          break;
        }
        std::this_thread::yield();
      }
    }
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < writers.size(); ++i) {
    if (!failures[i]) continue;
    try {
      std::rethrow_exception(failures[i]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "writer " << i << " failed: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "writer " << i << " failed";
    }
  }
}

// The interface's object {"kind", "code", "message"} of the Error that fn throws.
inline std::string error_json_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return codec::dump(e.to_json());
  }
  return "no error";
}

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const codec::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Decodes T from JSON text the way the interface's arguments are read: the message names the key
// ("path: message") or, for a missing or repeated key, carries it in serde's message.
template <class T>
std::string decode_failure(const std::string& text) {
  try {
    codec::from_json_text<T>(text);
  } catch (const codec::DecodeError& e) {
    return e.with_path();
  }
  return "decoded";
}

}  // namespace vornelith::db::testing

#pragma once
// A migrated program database in a temp dir, and small helpers for the tests of row records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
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

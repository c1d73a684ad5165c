#pragma once
// A thin RAII layer over the SQLite C API: one connection, statements with bound parameters only,
// result rows read by column name, and a transaction guard. Every failure is thrown as SqlError,
// the database Error ("Database error: " + SQLite's message).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vornelith::db {

// The database Error, keeping SQLite's extended result code (0 when the failure is not SQLite's own,
// such as a pool time-out or a column that does not decode) for the few callers that must tell
// causes apart.
class SqlError : public Error {
 public:
  explicit SqlError(std::string message, int sqlite_code = 0)
      : Error(Error::database(std::move(message))), sqlite_code_(sqlite_code) {}
  int sqlite_code() const { return sqlite_code_; }
  int primary_code() const { return sqlite_code_ & 0xff; }

 private:
  int sqlite_code_;
};

using Blob = std::vector<uint8_t>;

// A value to bind or a value read: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// SQLite's storage class names, as decoding errors show them.
std::string_view sql_type_name(const SqlValue& v);

// One result row, detached from its statement. Columns are read by name:
//   row.get<std::string>("name"), row.get<std::optional<int64_t>>("assigned_port").
// Reading is strict: a missing column, a NULL into a non-optional type or a value of another
// storage class fails with SqlError. Supported types: std::string, int64_t, int, bool, double,
// Blob, and std::optional of each.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  template <class T>
  T get(std::string_view column) const;

  bool has(std::string_view column) const { return find(column) != nullptr; }
  // The raw value; throws when the column is missing.
  const SqlValue& value(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *names_; }

 private:
  const SqlValue* find(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void throw_decode(std::string_view column, const std::string& why);
[[noreturn]] void throw_mismatch(std::string_view column, std::string_view expected, const SqlValue& got);

template <class T>
T decode_value(std::string_view column, const SqlValue& v) {
  if constexpr (IsOptional<T>::value) {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    return decode_value<typename T::value_type>(column, v);
  } else {
    if (std::holds_alternative<std::nullptr_t>(v)) throw_decode(column, "unexpected null");
    if constexpr (std::is_same_v<T, std::string>) {
      if (auto* s = std::get_if<std::string>(&v)) return *s;
      throw_mismatch(column, "TEXT", v);
    } else if constexpr (std::is_same_v<T, Blob>) {
      if (auto* b = std::get_if<Blob>(&v)) return *b;
      if (auto* s = std::get_if<std::string>(&v)) return Blob(s->begin(), s->end());
      throw_mismatch(column, "BLOB", v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
      throw_mismatch(column, "INTEGER", v);
    } else if constexpr (std::is_same_v<T, double>) {
      if (auto* d = std::get_if<double>(&v)) return *d;
      if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
      throw_mismatch(column, "REAL", v);
    } else if constexpr (std::is_integral_v<T>) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        if (!std::in_range<T>(*i)) throw_decode(column, "integer " + std::to_string(*i) + " out of range");
        return static_cast<T>(*i);
      }
      throw_mismatch(column, "INTEGER", v);
    } else {
      static_assert(!sizeof(T), "Row::get: unsupported column type");
    }
  }
}

}  // namespace detail

template <class T>
T Row::get(std::string_view column) const {
  const SqlValue* v = find(column);
  if (!v) throw SqlError("no column found for name: " + std::string(column));
  return detail::decode_value<T>(column, *v);
}

class Connection;

// One prepared statement. Parameters are bound by position (?1, ?2 ... or plain ?), never spliced
// into the text. Connection::execute/query are the usual way in; use this directly to run one
// statement many times. A statement of the same text finished earlier on this connection is
// reused (see Connection), and this one is kept for the next when it is destroyed.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Clears earlier bindings and binds these, in order; their number must match the statement's.
  template <class... A>
  Statement& bind_all(const A&... args) {
    begin_binding(sizeof...(A));
    int index = 0;
    (bind_one(++index, args), ...);
    return *this;
  }
  Statement& bind_values(std::span<const SqlValue> values);

  // Steps to completion; returns the number of rows changed.
  int64_t run();
  // Every result row.
  std::vector<Row> rows();
  // Steps once: true when a row is ready (read it with row()); false when done.
  bool step();
  Row row() const;
  void reset();

 private:
  void begin_binding(size_t count);
  void bind_value(int index, const SqlValue& v);
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::span<const uint8_t> bytes);
  void bind_int(int index, int64_t v);
  void bind_double(int index, double v);
  void bind_null(int index);

  template <class T>
  void bind_one(int index, const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      if (v) bind_one(index, *v);
      else bind_null(index);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (std::is_same_v<T, SqlValue>) {
      bind_value(index, v);
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
        if (!std::in_range<int64_t>(v)) throw SqlError("integer parameter out of range");
      }
      bind_int(index, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_double(index, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Blob>) {
      bind_blob(index, v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bind_text(index, std::string_view(v));
    } else {
      static_assert(!sizeof(T), "Statement: unsupported parameter type");
    }
  }

  [[noreturn]] void fail(int rc) const;

  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the text it was prepared from: its key in the connection's cache
  std::shared_ptr<const std::vector<std::string>> names_;
};

// One SQLite connection, closed when it is destroyed. Use it from one thread at a time.
class Connection {
 public:
  struct Settings {
    // WAL, synchronous NORMAL, foreign keys on; busy time-out in milliseconds.
    int busy_timeout_ms = 30000;
    bool wal = true;
    // False: a missing file fails the open instead of being created (tools that work only on an
    // existing database).
    bool create = true;
  };

  // Opens (and creates when missing, unless told not to) exactly this file: the path's bytes go to
  // the file system unchanged, never read as a URI.
  static std::unique_ptr<Connection> open(const std::filesystem::path& file, const Settings& settings);
  static std::unique_ptr<Connection> open(const std::filesystem::path& file) { return open(file, Settings{}); }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with bound parameters; returns the number of rows changed.
  template <class... A>
  int64_t execute(std::string_view sql, const A&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    return st.run();
  }
  int64_t execute_values(std::string_view sql, std::span<const SqlValue> values) {
    Statement st(*this, sql);
    st.bind_values(values);
    return st.run();
  }

  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    return st.rows();
  }
  std::vector<Row> query_values(std::string_view sql, std::span<const SqlValue> values) {
    Statement st(*this, sql);
    st.bind_values(values);
    return st.rows();
  }

  // The first row, or nothing.
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.row();
  }

  // The first column of the first row, or nothing when there is no row.
  template <class T, class... A>
  std::optional<T> query_value(std::string_view sql, const A&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    Row r = st.row();
    if (r.columns().empty()) throw SqlError("query returned no columns");
    return r.get<T>(r.columns().front());
  }

  // Several statements without parameters, run in one go (schema texts written in code).
  void execute_script(std::string_view sql);

  // Runs a trivial statement; false when the connection is no longer usable.
  bool ping() noexcept;
  // Prepared statements kept for reuse (for tests and diagnostics).
  size_t cached_statements() const noexcept { return cache_.size(); }
  // True while a transaction is open on this connection.
  bool in_transaction() const noexcept;
  int64_t last_insert_rowid() const noexcept;
  const std::filesystem::path& path() const { return path_; }
  sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  friend class Statement;
  [[noreturn]] void fail(int rc, std::string_view context = {}) const;
  // Preparing is most of the cost of a short query (the parse and the code generation), and the
  // program asks the same few queries over and over: finished statements are kept by their text,
  // the least recently used dropped beyond this many. One in use is out of the cache, so a
  // statement run while another of the same text is stepping gets one of its own.
  static constexpr size_t kStatementCacheSize = 64;
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  // The statement of exactly this text, taken out of the cache with its key moved into sql;
  // nullptr when none is kept.
  sqlite3_stmt* take_cached(std::string_view text, std::string& sql) noexcept;
  void keep(std::string sql, sqlite3_stmt* stmt) noexcept;
  sqlite3* db_;
  std::filesystem::path path_;
  std::vector<CachedStatement> cache_;  // least recently used first
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace vornelith::db

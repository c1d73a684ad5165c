/*
 * Runs SQL on a SQLite connection and turns the results into detached rows, with failures raised
 * as SqlError. A Statement takes a prepared handle from its connection's cache or prepares one, is
 * bound, then stepped. Its destructor hands the handle back through keep(), so a Connection must
 * outlive its Statements. Transaction brackets such work with BEGIN and COMMIT, and rolls back
 * when it is destroyed uncommitted.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vornelith::db {

// The cases follow the order of the alternatives in SqlValue; reordering that variant means
// reordering these.
std::string_view sql_type_name(const SqlValue& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// Names are compared exactly, case included. When two result columns share a name, the first one
// wins, so a join needs aliases to reach the second.
const SqlValue* Row::find(std::string_view column) const {
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return &values_[i];
  return nullptr;
}

const SqlValue& Row::value(std::string_view column) const {
  const SqlValue* v = find(column);
  if (!v) throw SqlError("no column found for name: " + std::string(column));
  return *v;
}

namespace detail {

void throw_decode(std::string_view column, const std::string& why) {
  throw SqlError(fmt::format("error occurred while decoding column \"{}\": {}", column, why));
}

// Asking for int64_t where column "n" holds text ends in: error occurred while decoding column
// "n": mismatched types; expected INTEGER, got TEXT.
void throw_mismatch(std::string_view column, std::string_view expected, const SqlValue& got) {
  throw_decode(column, fmt::format("mismatched types; expected {}, got {}", expected, sql_type_name(got)));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  // On a hit the cache has already moved the key text into sql_, and keep() left the handle reset
  // and unbound.
  stmt_ = conn.take_cached(sql, sql_);
  if (stmt_) return;
  sql_.assign(sql);
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in a NUL.
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) conn.fail(rc);
  // SQLite reports success with a null handle for text that holds only blanks or comments.
  if (!stmt_) throw SqlError("empty statement");
  // One statement per Statement: text after it would otherwise be silently ignored.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      // The destructor does not run for an object whose constructor throws, so the handle must be
      // finalized here.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqlError("more than one statement in one query");
    }
  }
}

// A moved-from Statement holds a null handle and returns nothing, so one handle never enters the
// cache twice.
Statement::~Statement() {
  if (stmt_) conn_->keep(std::move(sql_), stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      names_(std::move(other.names_)) {}

void Statement::fail(int rc) const { conn_->fail(rc); }

void Statement::begin_binding(size_t count) {
  // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing as well
  // keeps values of an earlier run from lingering.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // This is the highest parameter index, not the number of marks: "a = ?1 OR b = ?1" expects one
  // value.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(expected) != count)
    throw SqlError(fmt::format("statement expects {} parameter(s), {} given", expected, count));
}

Statement& Statement::bind_values(std::span<const SqlValue> values) {
  begin_binding(values.size());
  // SQLite numbers parameters from 1.
  for (size_t i = 0; i < values.size(); ++i) bind_value(static_cast<int>(i + 1), values[i]);
  return *this;
}

void Statement::bind_value(int index, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) bind_null(index);
        else if constexpr (std::is_same_v<X, int64_t>) bind_int(index, x);
        else if constexpr (std::is_same_v<X, double>) bind_double(index, x);
        else if constexpr (std::is_same_v<X, std::string>) bind_text(index, x);
        else bind_blob(index, x);
      },
      v);
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // statement is stepped.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob must still be a BLOB, not NULL: SQLite needs a non-null pointer for that.
  static const uint8_t kEmpty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_double(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error code and message are on the connection.
  fail(rc);
}

// Valid only after step() returned true. The column names are read for the first row and then
// shared by all rows of this Statement, while the values are copied, so a Row outlives both the
// next step and the statement.
Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    const_cast<Statement*>(this)->names_ = std::move(names);
  }
  std::vector<SqlValue> values;
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The byte count is asked for after the text pointer, as SQLite advises, and keeps any NUL
        // inside the text.
        values.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i))));
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
        size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
        // SQLite returns a null pointer for a zero-length blob, which stays an empty Blob rather
        // than becoming NULL.
        values.emplace_back(p ? Blob(p, p + len) : Blob{});
        break;
      }
      default: values.emplace_back(nullptr); break;
    }
  }
  return Row(names_, std::move(values));
}

int64_t Statement::run() {
  while (step()) {
  }
  // SQLite's count covers the latest INSERT, UPDATE or DELETE on the connection, so it is
  // meaningful only after one of those.
  return sqlite3_changes64(conn_->db_);
}

std::vector<Row> Statement::rows() {
  std::vector<Row> out;
  while (step()) out.push_back(row());
  return out;
}

// Bindings survive a reset, so the statement can be stepped again with the same values.
void Statement::reset() { sqlite3_reset(stmt_); }

// ---------------------------------------------------------------------------------------------
// Connection

void Connection::fail(int rc, std::string_view context) const {
  // Without a handle only the bare result code can be turned into text.
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (!context.empty()) msg = fmt::format("{}: {}", msg, context);
  throw SqlError(std::move(msg), code ? code : rc);
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& file, const Settings& settings) {
  // SQLite is built to read names that start with "file:" as URIs, and it gives ":memory:" its own
  // meaning; a relative path gets "./" in front so that it always names the file itself.
  std::string name = file.native();
  // "data/app.db" becomes "./data/app.db" and ":memory:" becomes "./:memory:"; an absolute path is
  // left as it is.
  if (name.empty() || name.front() != '/') name = "./" + name;
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, hence the rule of one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (settings.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message must be copied before the close
    // frees it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqlError(fmt::format("{}: {}", msg, utf8::to_valid(file.native())), code);
  }
  // From here the Connection owns the handle, so a throw below closes it.
  std::unique_ptr<Connection> conn(new Connection(db, file));
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, settings.busy_timeout_ms);
  if (rc != SQLITE_OK) conn->fail(rc);
  if (settings.wal) {
    auto mode = conn->query_value<std::string>("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal")
      log::get("vornelith::db")->warn("Database {} did not switch to WAL mode (journal mode {})", utf8::to_valid(file.native()),
                                      mode.value_or("unknown"));
  }
  // Foreign key enforcement is a setting of the connection, not of the file, so it is needed at
  // each open.
  conn->execute_script("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  return conn;
}

Connection::~Connection() {
  for (auto& cached : cache_) sqlite3_finalize(cached.stmt);
  if (db_) sqlite3_close_v2(db_);
}

sqlite3_stmt* Connection::take_cached(std::string_view text, std::string& sql) noexcept {
  // Searched from the back, where the most recently used statements sit.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql != text) continue;
    sqlite3_stmt* stmt = it->stmt;
    sql = std::move(it->sql);
    // A reverse iterator's base() lies one past its element, so stepping on first gives the
    // forward iterator to the element itself.
    cache_.erase(std::next(it).base());
    return stmt;
  }
  return nullptr;
}

void Connection::keep(std::string sql, sqlite3_stmt* stmt) noexcept {
  // Reset ends the statement's read of the database; the bindings go too, so that no parameter
  // (a credential, say) stays in memory with it.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    // With 64 kept, the next one evicts the front entry. Two statements of the same text in use
    // together both come back, so duplicates can take up places.
    if (cache_.size() >= kStatementCacheSize) {
      sqlite3_finalize(cache_.front().stmt);
      cache_.erase(cache_.begin());
    }
    cache_.push_back(CachedStatement{std::move(sql), stmt});
  } catch (...) {
    sqlite3_finalize(stmt);  // no memory to keep it: prepared again next time
  }
}

void Connection::execute_script(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message belongs to the caller, so it is copied before being freed. Statements that ran
    // before the failing one are not undone here.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlError(std::move(msg), sqlite3_extended_errcode(db_));
  }
}

bool Connection::ping() noexcept {
  try {
    // Built inside the try, since preparing can fail as well as stepping.
    Statement st(*this, "SELECT 1");
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& conn) : conn_(conn) {
  // IMMEDIATE takes SQLite's write lock up front, so another process holding it makes us wait
  // (busy time-out) here instead of failing half-way through.
  conn_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK would
  // then fail. Errors are only logged, because an exception leaving a destructor terminates the
  // program.
  if (!done_ && conn_.in_transaction()) {
    try {
      conn_.execute_script("ROLLBACK");
    } catch (const std::exception& e) {
      log::get("vornelith::db")->warn("Failed to roll back a transaction: {}", e.what());
    }
  }
}

void Transaction::commit() {
  conn_.execute("COMMIT");
  // Reached only when COMMIT succeeded; if it throws with the transaction still open, the
  // destructor rolls back.
  done_ = true;
}

}  // namespace vornelith::db

// The SQLite layer: exact file paths, per-connection settings, file modes, bound parameters,
// strict reads by column name, transactions and the statements kept for reuse.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::db {
namespace {

using testing::TempDir;

// Gives only the permission bits, since the mask 0777 strips the file type. If stat fails, the
// test is marked as failed and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Runs the callable and returns the text of its database error. When nothing is thrown it returns
// "no error", so a comparison with an expected message fails visibly instead of passing.
// Exceptions of other types are not caught here.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "database");
    return e.display();
  }
  return "no error";
}

TEST(SqliteTest, OpensExactlyThePathGivenWithBackslashAndInvalidUtf8) {
  TempDir tmp;
  // Both are ordinary file-name bytes on Linux; rewriting either would open another, empty file.
  auto dir = tmp.path() / std::string("odd\\name\xff");
  std::filesystem::create_directory(dir);
  auto file = dir / "vornelith.db";
  {
    auto db = Database::open(file);
    // The connection string is a display form: the backslash becomes a slash and the byte 0xFF
    // becomes the replacement character, EF BF BD in UTF-8. It therefore does not name the real
    // file, whose path keeps the original bytes.
    EXPECT_EQ(db.connection_string(), "sqlite:" + tmp.path().string() + "/odd/name\xEF\xBF\xBD/vornelith.db?mode=rwc");
    db.execute("CREATE TABLE t (v TEXT)");
    db.execute("INSERT INTO t (v) VALUES (?1)", "kept");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  // A directory called "odd" would mean that the backslash had been taken for a path separator.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "odd"));
  // Reading the row back through the same path proves that the second open reached the first file
  // and not a new, empty one.
  auto again = Database::open(file);
  EXPECT_EQ(again.query_value<std::string>("SELECT v FROM t"), "kept");
}

TEST(SqliteTest, RelativeNamesThatLookLikeUrisOrMemoryAreFiles) {
  TempDir tmp;
  // The working directory belongs to the whole process, so it is restored below before TempDir
  // goes out of scope; later tests would otherwise run inside another test's directory.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // SQLite can read the first name as a URI with a read-only option and the second as a database
  // in memory, and neither would leave a file of that name.
  for (const char* name : {"file:x.db?mode=ro", ":memory:"}) {
    auto conn = Connection::open(name);
    // SQLite may put off touching the disk until it is needed, so a table is written before the
    // file is looked for.
    conn->execute("CREATE TABLE t (v INTEGER)");
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / name)) << name;
  }
  std::filesystem::current_path(old_cwd);
}

TEST(SqliteTest, EveryConnectionHasWalNormalSyncBusyTimeoutAndForeignKeys) {
  TempDir tmp;
  auto db = Database::open(tmp / "vornelith.db");
  std::vector<PooledConnection> held;
  // Holding four connections at once forces the pool to lend four different ones; if each were
  // returned first, the same connection could be checked four times.
  for (int i = 0; i < 4; ++i) held.push_back(db.acquire());  // the initial ones and new ones
  for (auto& c : held) {
    // WAL mode is stored in the database file, but the three settings after it belong to a
    // connection and must be applied every time one is opened.
    EXPECT_EQ(c->query_value<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c->query_value<int64_t>("PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(c->query_value<int64_t>("PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(c->query_value<int64_t>("PRAGMA foreign_keys"), 1);
  }
}

TEST(SqliteTest, DatabaseFilesAreOwnerOnly) {
  TempDir tmp;
  auto file = tmp / "vornelith.db";
  auto db = Database::open(file);
  // The write brings the -wal and -shm files into being. They exist while the database is open, so
  // db has to stay in scope until their modes are read.
  db.execute("CREATE TABLE t (v INTEGER)");
  EXPECT_EQ(mode_of(file), 0600u);
  // Recent changes sit in the log before they reach the main file, so it needs the same mode.
  EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);

  // A file an earlier version left readable by others is narrowed.
  auto old_file = tmp / "old.db";
  // The connection is a temporary that closes at the end of this statement, so the mode is changed
  // on a file that is no longer open here.
  Connection::open(old_file)->execute("CREATE TABLE t (v INTEGER)");
  ::chmod(old_file.c_str(), 0644);
  // Opening alone must narrow the mode; no statement is run.
  Database::open(old_file);
  EXPECT_EQ(mode_of(old_file), 0600u);
}

TEST(SqliteTest, AFileThatCannotBeOpenedFailsWithTheDatabaseError) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "dir.db");
  auto msg = error_of([&] { Database::open(tmp / "dir.db"); });
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(msg.rfind("Database error: unable to open database file", 0), 0u) << msg;
  // Opening creates a missing file but not a missing parent directory.
  msg = error_of([&] { Database::open(tmp / "missing" / "vornelith.db"); });
  EXPECT_EQ(msg.rfind("Database error: unable to open database file", 0), 0u) << msg;
}

TEST(SqliteTest, WithoutCreateAMissingFileFailsAndStaysMissingWhileAnExistingOneOpens) {
  TempDir tmp;
  auto file = tmp.path() / "vornelith.db";
  Database::Options options;
  options.connection.create = false;
  EXPECT_NE(error_of([&] { Database::open(file, options); }).find("unable to open database file"), std::string::npos);
  // The failed open must not leave an empty file behind, since the next attempt would take it for
  // a real database.
  EXPECT_FALSE(std::filesystem::exists(file));

  // This database is a temporary opened with the default options, so it creates the file and is
  // closed before the open without create.
  Database::open(file).execute("CREATE TABLE t (v TEXT)");
  auto db = Database::open(file, options);
  // The mode reads rw here instead of rwc: creation is off, but writing still works, as the insert
  // below shows.
  EXPECT_EQ(db.connection_string(), "sqlite:" + file.string() + "?mode=rw");
  db.execute("INSERT INTO t (v) VALUES (?1)", "written");
  EXPECT_EQ(db.query_value<std::string>("SELECT v FROM t"), "written");
}

TEST(SqliteTest, ValuesRoundTripThroughBoundParametersAndNamedColumns) {
  TempDir tmp;
  auto conn = Connection::open(tmp / "t.db");
  conn->execute("CREATE TABLE t (s TEXT, i INTEGER, r REAL, b BLOB, n TEXT, flag INTEGER)");
  // If this text were pasted into the statement, its quotes would break the SQL and the rest could
  // run as a command. Bound as a parameter, it is only data.
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; --";
  std::optional<std::string> none;
  // 1 << 40 is 1099511627776, too large for 32 bits, so it shows that the full width is kept. The
  // empty blob matters because sqlite3_bind_blob binds NULL when it is given a null pointer.
  conn->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", tricky, int64_t{1} << 40, 2.5, Blob{}, none, true);
  auto row = conn->query_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("s"), tricky);
  EXPECT_EQ(row->get<int64_t>("i"), int64_t{1} << 40);
  EXPECT_EQ(row->get<double>("r"), 2.5);
  EXPECT_EQ(row->get<Blob>("b"), Blob{});  // an empty blob stays a blob, not NULL
  EXPECT_EQ(sql_type_name(row->value("b")), "BLOB");
  EXPECT_EQ(row->get<std::optional<std::string>>("n"), std::nullopt);
  EXPECT_TRUE(row->get<bool>("flag"));
  EXPECT_EQ(row->get<std::optional<int64_t>>("i"), int64_t{1} << 40);

  // The number and types of these values are known only at run time. Plain ? markers are filled in
  // order, so the list must follow the columns s, n, i.
  std::vector<SqlValue> values{std::string("x"), nullptr, int64_t{7}};
  conn->execute_values("INSERT INTO t (s, n, i) VALUES (?, ?, ?)", values);
  EXPECT_EQ(conn->query_value<int64_t>("SELECT i FROM t WHERE s = ?1", "x"), 7);
  // No matching row gives nullopt, not an error.
  EXPECT_EQ(conn->query_value<int64_t>("SELECT i FROM t WHERE s = ?1", "absent"), std::nullopt);
}

TEST(SqliteTest, ReadsAndStatementsFailWithTheirMessage) {
  TempDir tmp;
  auto conn = Connection::open(tmp / "t.db");
  conn->execute("CREATE TABLE t (s TEXT, i INTEGER, n TEXT)");
  conn->execute("INSERT INTO t VALUES ('a', ?1, NULL)", int64_t{1} << 40);
  // The row is copied out, so the cases below can read it after the query has finished.
  auto row = *conn->query_one("SELECT * FROM t");
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // The first five cases read the row with a wrong name or type, and the last three run faulty
  // statements. The integer is valid as int64_t and fails only when it is asked for as int.
  const Case cases[] = {
      {[&] { row.get<std::string>("missing"); }, "Database error: no column found for name: missing"},
      {[&] { row.get<std::string>("i"); },
       "Database error: error occurred while decoding column \"i\": mismatched types; expected TEXT, got INTEGER"},
      {[&] { row.get<int64_t>("s"); },
       "Database error: error occurred while decoding column \"s\": mismatched types; expected INTEGER, got TEXT"},
      {[&] { row.get<std::string>("n"); }, "Database error: error occurred while decoding column \"n\": unexpected null"},
      {[&] { row.get<int>("i"); },
       "Database error: error occurred while decoding column \"i\": integer 1099511627776 out of range"},
      {[&] { conn->execute("SELECT * FROM nowhere"); }, "Database error: no such table: nowhere"},
      {[&] { conn->execute("SELECT ?1, ?2", 1); }, "Database error: statement expects 2 parameter(s), 1 given"},
      {[&] { conn->execute("DELETE FROM t; DELETE FROM t"); }, "Database error: more than one statement in one query"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.message);
  // The text with two DELETE statements was refused before its first one ran, so the row is still
  // there.
  EXPECT_EQ(conn->query_value<int64_t>("SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTest, TransactionCommitsOrRollsBack) {
  TempDir tmp;
  auto db = Database::open(tmp / "t.db");
  db.execute("CREATE TABLE t (v INTEGER NOT NULL)");
  // The first insert succeeds and the second breaks NOT NULL. The exception must reach the caller,
  // and the count of 0 shows that the first insert was undone too.
  EXPECT_THROW(db.transaction([](Connection& c) {
    c.execute("INSERT INTO t VALUES (1)");
    c.execute("INSERT INTO t VALUES (NULL)");
  }),
               Error);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM t"), 0);
  auto n = db.transaction([](Connection& c) {
    c.execute("INSERT INTO t VALUES (1)");
    return c.execute("INSERT INTO t VALUES (2)");
  });
  // The transaction hands back what the callable returns, here the row count of the last insert:
  // 1, not the 2 rows of the whole transaction.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM t"), 2);

  // A transaction left open on a lent connection is rolled back when it goes back to the pool.
  {
    // The connection goes back to the pool at the closing brace with its BEGIN neither committed
    // nor rolled back.
    auto c = db.acquire();
    c->execute_script("BEGIN");
    c->execute("INSERT INTO t VALUES (3)");
  }
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM t"), 2);
  // Each connection is a temporary that returns to the pool at once, and whichever one is lent
  // must not be inside a transaction.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(db.acquire()->in_transaction());
}

TEST(SqliteTest, KeptStatementsAnswerAsFreshOnes) {
  TempDir tmp;
  auto conn = Connection::open(tmp / "t.db");
  Connection::Settings quick;
  quick.busy_timeout_ms = 200;  // a read left open shows as busy, not as a long wait
  auto other = Connection::open(tmp / "t.db", quick);
  conn->execute("CREATE TABLE t (k TEXT, v INTEGER)");
  for (int i = 0; i < 3; ++i) conn->execute("INSERT INTO t VALUES (?1, ?2)", "k" + std::to_string(i), i);
  // One text is used throughout so that later calls can meet the statement kept from earlier ones.
  const char* by_key = "SELECT v FROM t WHERE k = ?1";

  // New bindings each time, none left over from the last use.
  EXPECT_EQ(conn->query_value<int64_t>(by_key, "k1"), 1);
  EXPECT_EQ(conn->query_value<int64_t>(by_key, "k2"), 2);
  // If the binding "k2" had survived from the call before, this would return 2.
  EXPECT_EQ(conn->query_value<int64_t>(by_key, "absent"), std::nullopt);

  // A statement of the same text while the first is still stepping gets one of its own.
  Statement outer(*conn, "SELECT k FROM t ORDER BY k");
  // The outer statement is in the middle of its read while the lookup runs once per row. Getting
  // 0, 1, 2 for k0, k1, k2 requires that the inner query does not move or reset the outer one.
  std::vector<int64_t> seen;
  while (outer.step()) seen.push_back(*conn->query_value<int64_t>(by_key, outer.row().get<std::string>("k")));
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));

  // A statement given up after its first row still ends its read: the next sees another
  // connection's write, and that connection can truncate the log.
  ASSERT_TRUE(conn->query_one("SELECT * FROM t ORDER BY k"));
  other->execute("INSERT INTO t VALUES ('k3', 3)");
  // TRUNCATE can finish only when no other connection is still reading from the log, so busy = 0
  // shows that the read on conn has ended.
  auto checkpoint = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->get<int64_t>("busy"), 0);
  // The three original rows and the one written by the other connection make four; a read still
  // open on conn would have kept its older view of three.
  EXPECT_EQ(conn->query_value<int64_t>("SELECT COUNT(*) FROM t"), 4);

  // After a change of schema, the same text reads the table as it is now.
  other->execute("ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'n'");
  // This text already ran before the column was added, so a kept statement has to be prepared
  // again to return note. Existing rows take its default, 'n'.
  auto row = conn->query_one("SELECT * FROM t ORDER BY k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("note"), "n");
  other->execute("DROP TABLE t");
  // With the table gone, the kept statement must fail like a new one rather than answer from its
  // old plan.
  EXPECT_EQ(error_of([&] { conn->query_one("SELECT * FROM t ORDER BY k"); }), "Database error: no such table: t");

  // Only so many are kept, however many texts are asked.
  for (int i = 0; i < 500; ++i) conn->query_value<int64_t>("SELECT " + std::to_string(i));
  // Every number makes a different text, so 500 statements compete for the places and the older
  // ones have to be dropped.
  EXPECT_LE(conn->cached_statements(), 64u);
  EXPECT_EQ(conn->query_value<int64_t>("SELECT 499"), 499);
}

}  // namespace
}  // namespace vornelith::db

/*
 * Runs write_codex_history_for_spawn against a temporary Codex home and checks the two places it
 * can leave a mark: the rollout files under sessions and the thread's row in an SQLite database.
 * Most tests put an old rollout or a database in place through the fixture, make the call, then
 * read files and row back. An old rollout stays, is repaired in place or gets a newer file beside
 * it, and a row that is written names the file in use. The last two tests read thread metadata
 * straight from a rollout.
 */
#include "pty/codex_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::pty {
namespace {

namespace stdfs = std::filesystem;
using testing::HermeticHome;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kThread = "019a0c1e-7d2f-7b21-9c3e-0a1b2c3d4e5f";

// A Codex home in a temp dir, named by CODEX_HOME.
class CodexPlacement : public ::testing::Test {
 protected:
  CodexPlacement() { env_.set("CODEX_HOME", codex_.path().string()); }

  const stdfs::path& home() const { return codex_.path(); }
  stdfs::path db_path() const { return home() / kCodexThreadDatabase; }

  // The thread database as Codex keeps it: the columns the row is written to, and the tools table.
  void make_thread_database() {
    // The connection is local to the helper and closes on return, as in the helpers below, so none
    // of them holds the database open while the code under test works on it.
    auto c = db::Connection::open(db_path());
    c->execute_script(R"(
      CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT NULL,
        title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL,
        tokens_used INTEGER NOT NULL DEFAULT 0, has_user_event INTEGER NOT NULL DEFAULT 0,
        archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT, git_origin_url TEXT,
        cli_version TEXT NOT NULL DEFAULT '', first_user_message TEXT NOT NULL DEFAULT '', agent_nickname TEXT,
        agent_role TEXT, memory_mode TEXT NOT NULL DEFAULT 'enabled', model TEXT, reasoning_effort TEXT,
        agent_path TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);
      CREATE TABLE thread_dynamic_tools (thread_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL);
    )");
  }

  void add_dynamic_tool(const std::string& thread, const std::string& name) {
    auto c = db::Connection::open(db_path());
    c->execute("INSERT INTO thread_dynamic_tools (thread_id, position, name) VALUES (?1, 0, ?2)", thread, name);
  }

  int64_t dynamic_tools(const std::string& thread) {
    auto c = db::Connection::open(db_path());
    return *c->query_value<int64_t>("SELECT COUNT(*) FROM thread_dynamic_tools WHERE thread_id = ?1", thread);
  }

  std::optional<db::Row> thread_row(const std::string& thread) {
    auto c = db::Connection::open(db_path());
    return c->query_one("SELECT * FROM threads WHERE id = ?1", thread);
  }

  // Every rollout file of the Codex home.
  std::vector<stdfs::path> rollouts() const {
    std::vector<stdfs::path> out;
    // recursive_directory_iterator throws on a directory that does not exist, and a refused write
    // may leave no sessions directory, so that case gives an empty list.
    if (!stdfs::exists(home() / "sessions")) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(home() / "sessions"))
      if (e.is_regular_file()) out.push_back(e.path());
    // Directory order is unspecified and nothing sorts the list, so tests compare it whole only
    // where a single file is expected.
    return out;
  }

  // The modification time 1577934245 is 2020-01-02T03:04:05Z, the same moment as in the file name.
  // Lookup prefers the newest modification time, so a file written during the test wins over this
  // one. Without the back-dating the two could be close enough to tie.
  stdfs::path write_old_rollout(const std::string& content) const {
    auto p = codex_.write("sessions/2020/01/02/rollout-2020-01-02T03-04-05-" + kThread + ".jsonl", content);
    struct timespec times[2] = {{1577934245, 0}, {1577934245, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  // Members are built top to bottom and destroyed bottom to top: codex_ exists before the
  // constructor reads its path, and env_ goes before the directory that CODEX_HOME names.
  HermeticHome hermetic_;
  TempDir codex_;
  ScopedEnv env_;
};

// extra_payload is pasted after the cli_version value inside the payload object, so it has to
// begin with a comma. The result already ends in a newline; a further "\n" after it makes an empty
// line, which some tests add on purpose.
std::string header(const std::string& id, const std::string& extra_payload = "") {
  return R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-01-31T09:05:07Z","cwd":"/w","originator":"codex-tui","cli_version":"0.9")" +
         extra_payload + "}}\n";
}
const std::string kUserMessage =
    R"({"timestamp":"2026-01-31T09:06:00Z","type":"event_msg","payload":{"type":"user_message","message":"Fix the build"}})"
    "\n";

TEST_F(CodexPlacement, WithoutThreadDatabaseTheRolloutIsWrittenOnly) {
  const std::string bytes = empty_codex_history_for_spawn(kThread, "/w/session");
  auto before = std::chrono::system_clock::now();
  write_codex_history_for_spawn(kThread, "/w/session", bytes);
  auto after = std::chrono::system_clock::now();

  auto files = rollouts();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::read_file(files[0]), bytes);
  // Named after the moment of writing, in that day's directory.
  // Any whole second from before to after: a slow write may span more than two.
  bool named_now = false;
  // File names hold whole seconds, so the start is rounded down. With before at 10.9 s and after
  // at 12.1 s the loop tries 10, 11 and 12; starting from 10.9 itself it would stop after 11.9 and
  // miss a name stamped 12.
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += std::chrono::seconds(1)) {
    named_now |= files[0] == codex_rollout_day_dir(home(), t) / codex_rollout_file_name(t, kThread);
  }
  EXPECT_TRUE(named_now) << files[0];
  EXPECT_FALSE(stdfs::exists(db_path()));
}

// The header starts out with the id "old" and normalizing puts kThread there. The row then draws
// on the header, the user message, the clock and fixed defaults.
TEST_F(CodexPlacement, NewRolloutIsIndexedWithTheWholeRow) {
  make_thread_database();
  add_dynamic_tool(kThread, "stale");
  add_dynamic_tool("another", "kept");
  const std::string bytes = normalize_codex_history_for_spawn(header("old") + kUserMessage, kThread, "/w/session");
  int64_t before = unix_millis_now();
  write_codex_history_for_spawn(kThread, "/w/session", bytes);
  int64_t after = unix_millis_now();

  auto files = rollouts();
  ASSERT_EQ(files.size(), 1u);
  auto row = thread_row(kThread);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("rollout_path"), files[0].string());
  // Creation time comes from the header stamp 2026-01-31T09:05:07Z, while the update time must
  // fall between the clock readings around the call.
  EXPECT_EQ(row->get<int64_t>("created_at_ms"), 1769850307000);
  EXPECT_EQ(row->get<int64_t>("created_at"), 1769850307);
  EXPECT_GE(row->get<int64_t>("updated_at_ms"), before);
  EXPECT_LE(row->get<int64_t>("updated_at_ms"), after);
  // Integer division cuts off the fraction. Both columns must come from one clock reading, or a
  // call that crosses a second boundary could make them disagree.
  EXPECT_EQ(row->get<int64_t>("updated_at"), row->get<int64_t>("updated_at_ms") / 1000);
  // The header names no source or provider and there is no turn_context line, so these two, the
  // policies, the model and the effort are defaults.
  EXPECT_EQ(row->get<std::string>("source"), "cli");
  EXPECT_EQ(row->get<std::string>("model_provider"), "openai");
  EXPECT_EQ(row->get<std::string>("cwd"), "/w/session");
  EXPECT_EQ(row->get<std::string>("title"), "Fix the build");
  EXPECT_EQ(row->get<std::string>("preview"), "Fix the build");
  EXPECT_EQ(row->get<std::string>("first_user_message"), "Fix the build");
  EXPECT_EQ(row->get<int64_t>("has_user_event"), 1);
  EXPECT_EQ(row->get<std::string>("sandbox_policy"),
            R"({"type":"workspace-write","writable_roots":[],"network_access":true,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false})");
  EXPECT_EQ(row->get<std::string>("sandbox_policy").size(), 125u);
  EXPECT_EQ(row->get<std::string>("approval_mode"), "on-request");
  EXPECT_EQ(row->get<int64_t>("tokens_used"), 0);
  EXPECT_EQ(row->get<int64_t>("archived"), 0);
  for (const char* null_column :
       {"archived_at", "git_sha", "git_branch", "git_origin_url", "agent_nickname", "agent_role", "agent_path"})
    EXPECT_FALSE(row->get<std::optional<std::string>>(null_column)) << null_column;
  EXPECT_EQ(row->get<std::string>("cli_version"), "0.9");
  EXPECT_EQ(row->get<std::string>("memory_mode"), "enabled");
  EXPECT_EQ(row->get<std::string>("model"), "gpt-5.5");
  EXPECT_EQ(row->get<std::string>("reasoning_effort"), "medium");
  EXPECT_EQ(row->get<std::string>("thread_source"), "user");
  EXPECT_EQ(dynamic_tools(kThread), 0);
  EXPECT_EQ(dynamic_tools("another"), 1);
}

// The given bytes are not JSON, so storing or indexing them would show up in the comparison or as
// an error. The user message in the old file is what has to survive.
TEST_F(CodexPlacement, RolloutWithConversationStaysAndGivenBytesAreDiscarded) {
  make_thread_database();
  const std::string existing = header(kThread) + kUserMessage;
  auto old = write_old_rollout(existing);
  write_codex_history_for_spawn(kThread, "/w", "ignored\n");
  EXPECT_EQ(rollouts(), std::vector<stdfs::path>{old});
  EXPECT_EQ(fs::read_file(old), existing);
  // Nothing needed repair, so the index is left as it was.
  EXPECT_FALSE(thread_row(kThread));
}

TEST_F(CodexPlacement, RepairedRolloutStaysAndIsIndexedAgain) {
  make_thread_database();
  add_dynamic_tool(kThread, "stale");
  // The file has blank instructions and also an empty line. The index reader rejects empty lines,
  // as the unreadable rollout test below shows, so a row can appear only if the repair rewrote the
  // file first and dropped that line.
  auto old = write_old_rollout(header(kThread, R"(,"base_instructions":{"text":"  "})") + "\n" + kUserMessage);
  write_codex_history_for_spawn(kThread, "/w", "ignored\n");
  EXPECT_EQ(rollouts(), std::vector<stdfs::path>{old});
  EXPECT_EQ(fs::read_file(old).find("base_instructions"), std::string::npos);
  auto row = thread_row(kThread);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("rollout_path"), old.string());
  EXPECT_EQ(dynamic_tools(kThread), 0);
}

// An empty file has neither a header nor conversation to resume. It is left at zero bytes, not
// filled, and the new file wins the lookup by its later modification time.
TEST_F(CodexPlacement, EmptyRolloutGetsANewFileBesideIt) {
  make_thread_database();
  auto empty = write_old_rollout("");
  const std::string bytes = empty_codex_history_for_spawn(kThread, "/w");
  write_codex_history_for_spawn(kThread, "/w", bytes);
  auto files = rollouts();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(stdfs::exists(empty));
  EXPECT_EQ(stdfs::file_size(empty), 0u);
  auto found = find_codex_rollout_by_id(home() / "sessions", kThread);
  ASSERT_TRUE(found);
  EXPECT_NE(*found, empty);
  EXPECT_EQ(fs::read_file(*found), bytes);
  auto row = thread_row(kThread);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("rollout_path"), found->string());
  // No user message: titled by the thread id.
  EXPECT_EQ(row->get<std::string>("title"), kThread);
  EXPECT_EQ(row->get<std::string>("preview"), kThread);
  EXPECT_EQ(row->get<std::string>("first_user_message"), "");
  EXPECT_EQ(row->get<int64_t>("has_user_event"), 0);
  EXPECT_EQ(row->get<std::string>("cli_version"), "vornelith");
}

TEST_F(CodexPlacement, UnresumableRolloutIsReplacedAndTheRowMovesToTheNewFile) {
  make_thread_database();
  // The file name carries kThread but the header names another thread, and there is no
  // conversation that would be a reason to keep it.
  auto old = write_old_rollout(header("someone-else"));
  upsert_codex_thread_for_rollout(kThread, old, "/w");
  ASSERT_EQ(thread_row(kThread)->get<std::string>("rollout_path"), old.string());
  // Added after the first upsert, so its absence at the end can only be the work of the write that
  // follows.
  add_dynamic_tool(kThread, "stale");

  LogCapture logs;
  write_codex_history_for_spawn(kThread, "/w", empty_codex_history_for_spawn(kThread, "/w"));
  EXPECT_TRUE(logs.contains("Codex rollout " + old.string() +
                            " is not resumable and has no conversation content; replacing it"));
  auto found = find_codex_rollout_by_id(home() / "sessions", kThread);
  ASSERT_TRUE(found);
  EXPECT_NE(*found, old);
  EXPECT_TRUE(stdfs::exists(old));
  EXPECT_EQ(thread_row(kThread)->get<std::string>("rollout_path"), found->string());
  EXPECT_EQ(dynamic_tools(kThread), 0);
}

// The rollout goes to disk before it is parsed for the index, and its bytes are not checked on the
// way. A parse failure, here from the empty line after the header, therefore leaves the file but
// no row.
TEST_F(CodexPlacement, UnreadableRolloutLeavesTheNewFileAndReportsTheIndexError) {
  make_thread_database();
  const std::string bytes = header(kThread) + "\n" + kUserMessage;
  try {
    write_codex_history_for_spawn(kThread, "/w", bytes);
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("index Codex thread: parse Codex JSONL: ", 0), 0u) << e.what();
  }
  auto files = rollouts();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::read_file(files[0]), bytes);
  EXPECT_FALSE(thread_row(kThread));
}

// The torn line makes the repair fail, so the blank instructions stay and the header alone would
// not let the file be kept. The user message does. The repair error is logged and not thrown, and
// the unchanged bytes show that no partial repair was stored.
TEST_F(CodexPlacement, RolloutThatFailsRepairButHoldsContentStays) {
  const std::string existing = header(kThread, R"(,"base_instructions":{"text":""})") + "{torn\n" + kUserMessage;
  auto old = write_old_rollout(existing);
  LogCapture logs;
  write_codex_history_for_spawn(kThread, "/w", "ignored\n");
  EXPECT_TRUE(logs.contains("failed to repair Codex rollout " + old.string() + ": parse Codex JSONL: "));
  EXPECT_EQ(rollouts(), std::vector<stdfs::path>{old});
  EXPECT_EQ(fs::read_file(old), existing);
}

TEST_F(CodexPlacement, ThreadDatabaseKeepsItsOwnJournalMode) {
  db::Connection::Settings theirs;
  // SQLite records WAL mode in the database file, where it outlasts the connection that turned it
  // on. The database is created without it, and the write must not switch it.
  theirs.wal = false;
  {
    auto c = db::Connection::open(db_path(), theirs);
    c->execute_script(R"(
      CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT NULL,
        title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL,
        tokens_used INTEGER NOT NULL DEFAULT 0, has_user_event INTEGER NOT NULL DEFAULT 0,
        archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT, git_branch TEXT, git_origin_url TEXT,
        cli_version TEXT NOT NULL DEFAULT '', first_user_message TEXT NOT NULL DEFAULT '', agent_nickname TEXT,
        agent_role TEXT, memory_mode TEXT NOT NULL DEFAULT 'enabled', model TEXT, reasoning_effort TEXT,
        agent_path TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);
    )");
  }
  const std::string bytes = normalize_codex_history_for_spawn(header("old") + kUserMessage, kThread, "/w/session");
  write_codex_history_for_spawn(kThread, "/w/session", bytes);
  {
    // Opened with the same settings, so the check itself asks for no WAL. The row count shows that
    // the write did reach this database.
    auto c = db::Connection::open(db_path(), theirs);
    EXPECT_EQ(c->query_value<std::string>("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(c->query_value<int64_t>("SELECT COUNT(*) FROM threads"), 1);
  }
  EXPECT_FALSE(stdfs::exists(db_path().string() + "-wal"));
}

// With no thread_dynamic_tools table, clearing the thread's tools has nothing to work on, and that
// must not keep the row from being written.
TEST_F(CodexPlacement, DatabaseWithoutToolsTableStillIndexes) {
  auto c = db::Connection::open(db_path());
  c->execute_script(
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path, created_at, updated_at, source, model_provider, cwd, "
      "title, sandbox_policy, approval_mode, tokens_used, has_user_event, archived, archived_at, git_sha, git_branch, "
      "git_origin_url, cli_version, first_user_message, agent_nickname, agent_role, memory_mode, model, "
      "reasoning_effort, agent_path, created_at_ms, updated_at_ms, thread_source, preview)");
  c.reset();
  write_codex_history_for_spawn(kThread, "/w", empty_codex_history_for_spawn(kThread, "/w"));
  EXPECT_TRUE(thread_row(kThread));
}

// The id becomes part of the file name. From sessions/Y/M/D, a name ending in
// x/../../../escape.jsonl would resolve to sessions/Y/escape.jsonl: the first .. cancels the
// rollout part, the next two the day and the month. That is still under sessions, so rollouts()
// would see such a file.
TEST_F(CodexPlacement, RefusesThreadIdsThatLeaveTheDayDirectory) {
  EXPECT_THROW(write_codex_history_for_spawn("x/../../../escape", "/w", "{}\n"), CodexStorageError);
  EXPECT_TRUE(rollouts().empty());
}

// The blank base instructions are there to make a wrong match visible: if the empty id picked this
// file, the repair would change its bytes and the last comparison would fail.
TEST_F(CodexPlacement, EmptyThreadIdTouchesNoOtherThreadsRollout) {
  const std::string other = header("other-thread", R"(,"base_instructions":{"text":" "})") + kUserMessage;
  auto p = codex_.write("sessions/2020/01/02/rollout-2020-01-02T03-04-05-other-thread.jsonl", other);
  EXPECT_THROW(write_codex_history_for_spawn("", "/w", "{}\n"), CodexStorageError);
  EXPECT_EQ(rollouts(), std::vector<stdfs::path>{p});
  EXPECT_EQ(fs::read_file(p), other);
}

// The path exists, so this is not the missing database that the write passes over without error.
// The header parses, which leaves the opening as the failure.
TEST_F(CodexPlacement, DatabaseThatCannotBeOpenedIsAnIndexError) {
  stdfs::create_directories(db_path());  // a directory where the database belongs
  try {
    write_codex_history_for_spawn(kThread, "/w", header(kThread));
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("index Codex thread: open " + db_path().string() + ": ", 0), 0u)
        << e.what();
  }
}

// The payload stamp comes before the line stamp, offsets are converted to UTC and digits past
// milliseconds are cut: 10:05:07.123987+01:00 is 09:05:07.123Z, hence 1769850307123. A payload
// stamp that is present but unreadable does not fall back to the line stamp; the time of reading
// is used.
TEST(CodexThreadMetadata, ReadsHeadersAndFirstUserMessage) {
  struct Case {
    const char* name;
    std::string content;
    int64_t created_at_ms;  // 0: the time of reading
    // A title of "T", the thread id passed in, means that no user message was found. In the last
    // case the blank message and the agent's are passed over, " first " keeps its spaces, and
    // "second" comes too late.
    std::string source, cli_version, thread_source, title;
  } cases[] = {
      {"fraction and offset",
       R"({"timestamp":"2020-01-01T00:00:00Z","type":"session_meta","payload":{"timestamp":"2026-01-31T10:05:07.123987+01:00","source":"exec","cli_version":"0.5"}})"
       "\n",
       1769850307123, "exec", "0.5", "user", "T"},
      {"line stamp when the payload has none",
       R"({"timestamp":"2026-01-31T09:05:07.5Z","type":"session_meta","payload":{"thread_source":"subagent"}})" "\n",
       1769850307500, "cli", "", "subagent", "T"},
      {"payload stamp that does not parse gives no time",
       R"({"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"timestamp":"yesterday"}})" "\n", 0,
       "cli", "", "user", "T"},
      {"first header with a time wins, later values overwrite",
       R"({"type":"session_meta","payload":{"timestamp":"2026-01-31T09:05:07Z","source":"a"}})" "\n"
       R"({"type":"session_meta","payload":{"timestamp":"2027-01-01T00:00:00Z","source":"b"}})" "\n",
       1769850307000, "b", "", "user", "T"},
      {"blank source keeps the default; CRLF lines",
       "{\"type\":\"session_meta\",\"payload\":{\"timestamp\":\"2026-01-31T09:05:07Z\",\"source\":\"   \"}}\r\n"
       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"  \"}}\r\n"
       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"no\"}}\r\n"
       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\" first \"}}\r\n"
       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"second\"}}",
       1769850307000, "cli", "", "user", " first "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto p = dir.write("r.jsonl", c.content);
    int64_t before = unix_millis_now();
    CodexThreadMetadata m = codex_rollout_thread_metadata(p, "T");
    int64_t after = unix_millis_now();
    if (c.created_at_ms) {
      EXPECT_EQ(m.created_at_ms, c.created_at_ms) << c.name;
    } else {
      EXPECT_GE(m.created_at_ms, before) << c.name;
      EXPECT_LE(m.created_at_ms, after) << c.name;
    }
    EXPECT_EQ(m.created_at, m.created_at_ms / 1000) << c.name;
    EXPECT_EQ(m.source, c.source) << c.name;
    EXPECT_EQ(m.model_provider, "openai") << c.name;
    EXPECT_EQ(m.cli_version, c.cli_version) << c.name;
    EXPECT_EQ(m.thread_source, c.thread_source) << c.name;
    EXPECT_EQ(m.title, c.title) << c.name;
    EXPECT_EQ(m.preview, c.title) << c.name;
    EXPECT_EQ(m.has_user_event, c.title == "T" ? 0 : 1) << c.name;
  }
}

TEST(CodexThreadMetadata, Failures) {
  TempDir dir;
  // The first content fails on its empty line. In the second the byte FF, which cannot occur in
  // UTF-8, is reported as a read error with the path and not as a parse error.
  struct Case {
    std::string content, prefix;
  } cases[] = {
      {header("a") + "\n" + kUserMessage, "parse Codex JSONL: "},
      {"{\"type\":\"x\",\"payload\":\"\xff\"}\n", "read " + (dir / "r.jsonl").string() + ": "},
  };
  for (const auto& c : cases) {
    auto p = dir.write("r.jsonl", c.content);
    try {
      codex_rollout_thread_metadata(p, "T");
      ADD_FAILURE() << "expected an error for " << c.content;
    } catch (const CodexStorageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  try {
    codex_rollout_thread_metadata(dir / "missing.jsonl", "T");
    FAIL() << "expected an error";
  } catch (const CodexStorageError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + (dir / "missing.jsonl").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace vornelith::pty

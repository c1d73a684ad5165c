#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/startup_migration.hpp"
#include "common/fs.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "state/convex_slot.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands::startup_migration {
namespace {

using ::testing::HasSubstr;
using vornelith::testing::ScopedEnv;

class StartupMigrationTest : public vornelith::testing::CommandTest {
 protected:
  StartupMigrationTest() {
    app_.data_dir = tmp_ / "data";
    env_.set("VORNELITH_MIGRATE_BIN", std::nullopt);
  }

  std::filesystem::path state_path() { return state_file_path(); }
  void write_state(const std::string& text) {
    std::filesystem::create_directories(state_path().parent_path());
    fs::atomic_write(state_path(), text, 0644);
  }
  std::string read_state_text() { return fs::read_file(state_path()); }

  // The message of the Error a call fails with; "(no error)" when it succeeds.
  std::string message_of(const std::string& name) {
    try {
      call(name);
    } catch (const Error& e) {
      return e.message();
    }
    return "(no error)";
  }

  // A fake migration tool: the script body runs with `$LOG` naming a file for what it saw.
  void install_tool(const std::string& body) {
    auto script = tmp_.write("tool/migrate.sh", "#!/bin/bash\nLOG='" + (tmp_ / "log").string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    env_.set("VORNELITH_MIGRATE_BIN", script.string());
  }
  // One unresolved session in the state file, so that a run has something to import.
  void one_session_left() {
    write_state(R"({"version":1,"started_at":"t","sessions":{"s1":{"shape":"pure","status":"pending"}}})");
  }
  std::optional<std::string> done_setting() { return db::get_setting(db_, kDoneSetting); }
  std::vector<events::EventItem> migration_events() {
    std::vector<events::EventItem> out;
    for (auto& item : drain())
      if (item.name == kEventName) out.push_back(item);
    return out;
  }

  ScopedEnv env_;
  db::Database db_ = open_database();
};

// ----- the state file -------------------------------------------------------------------------

TEST_F(StartupMigrationTest, WithoutAStateFileNothingIsListedCountedOrWritten) {
  EXPECT_EQ(call("list_startup_migration_failures"), Json::array());
  EXPECT_EQ(call("count_skipped_startup_migration_sessions"), 0);
  EXPECT_EQ(call("clear_skipped_startup_migration_sessions"), (Json{{"resetCount", 0}}));
  EXPECT_EQ(message_of("continue_startup_migration_after_failures"), "No failed sessions were available to skip");
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_FALSE(done_setting());
}

TEST_F(StartupMigrationTest, ContinuingRewritesTheFileInItsNormalForm) {
  // Extra keys, missing optional keys, unsorted and repeated flags, version 2 and a repeated
  // session id (the last entry wins).
  write_state(R"({
 "version": 2, "extra": {"a": [1]}, "started_at": "2024-01-01T00:00:00Z",
 "sessions": {
  "b": {"shape": "mirror-only", "status": "failed", "error": "boom", "flags": ["z", "a", "z"], "odd": 1},
  "a": {"project_id": "p", "title": "Tïtle \"q\"", "branch_name": "feat", "shape": "pure", "status": "migrated",
        "migrated_at": "2024-01-02T00:00:00Z"},
  "c": {"shape": "pure", "status": "pending"},
  "c": {"shape": "mixed", "status": "deferred", "flags": []}
 }
})");
  EXPECT_EQ(call("continue_startup_migration_after_failures"), (Json{{"skippedCount", 2}}));
  EXPECT_EQ(read_state_text(), R"({
  "version": 2,
  "started_at": "2024-01-01T00:00:00Z",
  "last_scan_at": null,
  "sessions": {
    "a": {
      "project_id": "p",
      "title": "Tïtle \"q\"",
      "branch_name": "feat",
      "shape": "pure",
      "flags": [],
      "status": "migrated",
      "error": null,
      "migrated_at": "2024-01-02T00:00:00Z"
    },
    "b": {
      "project_id": null,
      "title": null,
      "branch_name": null,
      "shape": "mirror-only",
      "flags": [
        "a",
        "startup-skip-accepted",
        "z"
      ],
      "status": "skipped",
      "error": "boom",
      "migrated_at": null
    },
    "c": {
      "project_id": null,
      "title": null,
      "branch_name": null,
      "shape": "mixed",
      "flags": [
        "startup-skip-accepted"
      ],
      "status": "skipped",
      "error": null,
      "migrated_at": null
    }
  }
})");
  EXPECT_FALSE(std::filesystem::exists(state_path().string() + ".tmp"));
  EXPECT_EQ(done_setting(), "1");
  EXPECT_TRUE(app_.startup_gate->released());
}

TEST_F(StartupMigrationTest, AFileThatDoesNotParseFailsEveryOperationAndStaysAsItWas) {
  const std::string cases[] = {
      R"({"version":1,"started_at":"t","sessions":{"s":{"status":"failed"}}})",
      R"({"version":1,"sessions":{}})",
      R"({"version":1,"started_at":"t","started_at":"u"})",
      R"({"version":1,"started_at":"t","sessions":{"s":{"shape":"pure","status":"failed","status":"x"}}})",
      R"({"version":-1,"started_at":"t"})",
      "{not json",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_state(text);
    for (const char* name : {"list_startup_migration_failures", "count_skipped_startup_migration_sessions",
                             "clear_skipped_startup_migration_sessions", "continue_startup_migration_after_failures",
                             "preflight_startup_migration"}) {
      EXPECT_THAT(message_of(name), HasSubstr("Failed to parse migration state: ")) << name;
    }
    EXPECT_EQ(read_state_text(), text);
  }
  write_state(R"({"version":1,"started_at":"t","sessions":{"s":{"status":"failed"}}})");
  EXPECT_EQ(message_of("list_startup_migration_failures"),
            "Failed to parse migration state: missing field `shape` at line 1 column 65");
  std::filesystem::remove(state_path());
  std::filesystem::create_directories(state_path());
  EXPECT_THAT(message_of("list_startup_migration_failures"), HasSubstr("Failed to read migration state: "));
  std::filesystem::remove(state_path());
  write_state("{\"version\":1,\"started_at\":\"\xff\"}");
  EXPECT_THAT(message_of("count_skipped_startup_migration_sessions"), HasSubstr("Failed to read migration state: "));
}

TEST_F(StartupMigrationTest, AcceptedFailuresCanBeClearedAndCountAgain) {
  write_state(R"({"version":1,"started_at":"t","sessions":{
    "b": {"shape": "pure", "status": "not-implemented", "error": "later", "flags": ["keep"]},
    "a": {"shape": "mirror-only", "status": "failed", "title": "A"},
    "d": {"shape": "mixed", "status": "failed", "flags": ["deleted"]},
    "e": {"shape": "pure", "status": "Failed"},
    "f": {"shape": "pure", "status": "skipped"},
    "g": {"shape": "", "status": "pending"}
  }})");
  Json failures = call("list_startup_migration_failures");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0], Json::parse(R"({"sessionId":"a","title":"A","branchName":null,"projectId":null,
      "shape":"mirror-only","status":"failed","error":null,"flags":[],"mirrorOnly":true})"));
  EXPECT_EQ(failures[1]["sessionId"], "b");
  EXPECT_EQ(failures[2]["sessionId"], "d");  // deleted sessions are listed
  // Unresolved: a, b and e ("Failed" is no failure status but still unresolved); d is deleted,
  // f settled, g of no counted shape.
  EXPECT_EQ(unresolved_target_count(db_), 3u);

  EXPECT_EQ(call("continue_startup_migration_after_failures"), (Json{{"skippedCount", 3}}));
  EXPECT_EQ(call("count_skipped_startup_migration_sessions"), 3);
  EXPECT_EQ(unresolved_target_count(db_), 1u);  // e alone
  EXPECT_EQ(call("list_startup_migration_failures"), Json::array());

  EXPECT_EQ(call("clear_skipped_startup_migration_sessions"), (Json{{"resetCount", 3}}));
  auto state = read_state();
  ASSERT_TRUE(state);
  const auto& b = state->sessions.at("b");
  EXPECT_EQ(b.status, "pending");
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.flags, (std::set<std::string>{"keep"}));
  EXPECT_EQ(state->sessions.at("d").flags, (std::set<std::string>{"deleted"}));
  EXPECT_EQ(state->sessions.at("f").status, "skipped");  // the tool's own skip is left alone
  EXPECT_EQ(call("count_skipped_startup_migration_sessions"), 0);
  EXPECT_EQ(unresolved_target_count(db_), 3u);
}

TEST_F(StartupMigrationTest, WritersRefuseWhileARunHoldsTheGate) {
  write_state(R"({"version":1,"started_at":"t","sessions":{"a":{"shape":"pure","status":"failed"}}})");
  ASSERT_EQ(app_.startup_gate->claim_run(), state::StartupMigrationGate::Claim::Claimed);
  EXPECT_EQ(message_of("continue_startup_migration_after_failures"), "Startup migration is running");
  EXPECT_EQ(message_of("clear_skipped_startup_migration_sessions"), "Startup migration is running");
  EXPECT_EQ(call("list_startup_migration_failures").size(), 1u);
  EXPECT_EQ(call("count_skipped_startup_migration_sessions"), 0);
  app_.startup_gate->end_failed_run();
  EXPECT_EQ(call("continue_startup_migration_after_failures"), (Json{{"skippedCount", 1}}));
}

// ----- the count and the preflight ------------------------------------------------------------

TEST_F(StartupMigrationTest, WithoutStateEntriesTheDatabaseCounts) {
  db_.write([](db::Connection& c) {
    c.execute_script(R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 't', 't');
INSERT INTO sessions (id, agent_config_id, environment_id, agent_type, branch_name, base_branch, project_id,
                      created_at, updated_at)
  VALUES ('s1', 'a1', 'e1', 'codex', 'feat', 'main', 'p1', 't', 't');
PRAGMA foreign_keys = ON;
)sql");
  });
  EXPECT_EQ(unresolved_target_count(db_), 1u);
  write_state(R"({"version":1,"started_at":"t","sessions":{}})");
  EXPECT_EQ(unresolved_target_count(db_), 1u);
  write_state(R"({"version":1,"started_at":"t","sessions":{"x":{"shape":"pure","status":"migrated"}}})");
  EXPECT_EQ(unresolved_target_count(db_), 0u);
  EXPECT_EQ(call("preflight_startup_migration"), (Json{{"status", "complete"}, {"legacy_session_count", 0}}));
}

TEST_F(StartupMigrationTest, TheLegacyCountAddsEveryBranchOfBothKinds) {
  // One older session per way of qualifying, two that never do, one mirrored session that no older
  // session matches and one that s1 matches.
  db_.write([](db::Connection& c) {
    c.execute_script(R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 't', 't');
UPDATE projects SET convex_project_id = 'cp1', org_id = 'org';
INSERT INTO sessions (id, agent_config_id, environment_id, agent_type, branch_name, base_branch, pr_number, deleted_at,
                      project_id, created_at, updated_at) VALUES
  ('s1', 'a', 'e', 'codex', 'feat1', 'main', NULL, NULL, 'p1', 't', 't'),
  ('s2', 'a', 'e', 'codex', 'feat2', 'main', 5, NULL, 'p1', 't', 't'),
  ('s3', 'a', 'e', 'codex', '', 'main', NULL, NULL, 'p1', 't', 't'),
  ('s4', 'a', 'e', 'opencode', 'feat4', 'main', NULL, NULL, 'p1', 't', 't'),
  ('s5', 'a', 'e', 'codex', 'feat5', 'main', NULL, '2024-01-01', 'p1', 't', 't');
INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, base_oid, manifest_path, hydration_status,
                                 created_at) VALUES
  ('c2', 's2', 'manual', 'ok', 'h', 'b', 'm', 'ready', 't'),
  ('c3', 's3', 'manual', 'ok', 'h', 'b', 'm', 'ready', 't');
INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, branch_name, pr_number)
  VALUES ('m1', 'org', 'cp1', 'codex', 'feat-m', NULL), ('m2', 'org', 'cp1', 'codex', 'feat1', NULL);
PRAGMA foreign_keys = ON;
)sql");
  });
  EXPECT_EQ(unresolved_target_count(db_), 4u);
  EXPECT_EQ(call("preflight_startup_migration"), (Json{{"status", "needs_auth"}, {"legacy_session_count", 4}}));
}

TEST_F(StartupMigrationTest, PreflightRecordsCompletionOnceWhenNothingIsLeft) {
  // Every write of a setting is counted.
  db_.write([](db::Connection& c) {
    c.execute_script(R"sql(
CREATE TABLE setting_writes (n INTEGER);
CREATE TRIGGER count_inserts AFTER INSERT ON app_settings BEGIN INSERT INTO setting_writes VALUES (1); END;
CREATE TRIGGER count_updates AFTER UPDATE ON app_settings BEGIN INSERT INTO setting_writes VALUES (1); END;
)sql");
  });
  auto writes = [&] { return db_.query_value<int64_t>("SELECT COUNT(*) FROM setting_writes").value_or(-1); };
  EXPECT_EQ(call("preflight_startup_migration"), (Json{{"status", "complete"}, {"legacy_session_count", 0}}));
  EXPECT_EQ(done_setting(), "1");
  EXPECT_TRUE(app_.startup_gate->released());
  EXPECT_EQ(call("preflight_startup_migration")["status"], "complete");
  EXPECT_EQ(writes(), 1);

  // Sessions left: "needs_auth" whatever the setting says, and nothing else happens.
  StartupMigrationTest::one_session_left();
  state::AppState fresh = app_;
  fresh.startup_gate = std::make_shared<state::StartupMigrationGate>();
  EXPECT_EQ(commands::command_table().call(fresh, "preflight_startup_migration", Json::object()),
            (Json{{"status", "needs_auth"}, {"legacy_session_count", 1}}));
  EXPECT_FALSE(fresh.startup_gate->released());

  state::AppState no_db;
  try {
    commands::command_table().call(no_db, "preflight_startup_migration", Json::object());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Database not initialized");
  }
}

TEST_F(StartupMigrationTest, OnlyTheTextOneMeansDone) {
  EXPECT_FALSE(startup_migration_done(db_));
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}};
  for (auto [value, done] : cases) {
    db::set_setting(db_, kDoneSetting, value);
    EXPECT_EQ(startup_migration_done(db_), done) << value;
  }
}

// ----- running the tool -----------------------------------------------------------------------

TEST_F(StartupMigrationTest, ARunForwardsTheToolsEventsAndRecordsCompletion) {
  one_session_left();
  install_tool(R"(printf '%s\n' "$@" > "$LOG"; echo "data=$VORNELITH_DATA_DIR" >> "$LOG"
echo '{"event":"started","timestamp":"t1","payload":{"n":1},"extra":true}'
echo
echo '  {"event":"no_payload","timestamp":"t2"}  '
echo 'not json at all'
printf '\xff\xfe broken\n'
echo '{"event":"session_finished","timestamp":"t3","payload":{"status":"deferred","mirrorOnly":true}}'
echo '{"event":"session_finished","timestamp":"t4","payload":{"status":"migrated"}}'
head -c 300000 /dev/zero | tr '\0' 'x'; echo
printf '\xff bad stderr\n' >&2
echo '{"event":"finished","timestamp":"t5","payload":null}')");
  {
    std::unique_lock lock(app_.convex->mutex);
    app_.convex->deployment_url = "https://backend.example.test";
  }
  Json result = call("run_startup_migration");
  EXPECT_EQ(result, (Json{{"status", "complete"}, {"legacy_session_count", 1}, {"pushed_refs", true}}));
  EXPECT_EQ(fs::read_file(tmp_ / "log"), "--app-startup-json\n--push\n--convex-url=https://backend.example.test\ndata=" +
                                             (tmp_ / "data").string() + "\n");
  auto events = migration_events();
  std::vector<std::string> payloads;
  for (const auto& e : events) payloads.push_back(e.payload_json);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"event":"started","timestamp":"t1","payload":{"n":1}})",
                          R"({"event":"session_finished","timestamp":"t3","payload":{"status":"deferred","mirrorOnly":true}})",
                          R"({"event":"session_finished","timestamp":"t4","payload":{"status":"migrated"}})",
                          R"({"event":"finished","timestamp":"t5","payload":null})",
                      }));
  EXPECT_EQ(done_setting(), "1");
  EXPECT_TRUE(app_.startup_gate->released());
  EXPECT_FALSE(app_.startup_gate->running());
}

TEST_F(StartupMigrationTest, TheBuiltToolRunsUnderTheStartUpRun) {
  // The real tool over this test's database: one legacy session, classified and taken up, whose
  // project has no session store here, so its conversion fails, the run reports it and the session
  // stays where it was.
  app_.data_dir = tmp_.path();
  db_.execute("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) "
              "VALUES ('p1', 'p', '/p', 'https://github.com/acme/app.git', 't', 't')");
  db_.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
              "VALUES ('ac1', 'a', 'claude-code', '/bin/true', 't', 't')");
  db_.execute("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
              "VALUES ('env1', 'p1', 'e', 'e1', 't', 't')");
  db_.execute("INSERT INTO sessions (id, agent_config_id, environment_id, project_id, agent_type, branch_name, "
              "created_at, updated_at) VALUES ('s-legacy', 'ac1', 'env1', 'p1', 'claude-code', 'feature', 't', 't')");
  db_.execute("INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, base_oid, "
              "convex_node_id, created_at) VALUES ('c1', 's-legacy', 'manual', 'ready', 'h', 'm', 'b', 'n', 't')");
  env_.set("VORNELITH_MIGRATE_BIN", MIGRATE_PROGRAM);
  EXPECT_EQ(message_of("run_startup_migration"), "Some sessions could not be imported: 1 failed");
  std::vector<std::string> names;
  for (const auto& e : migration_events()) names.push_back(Json::parse(e.payload_json)["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"started", "scan_started", "scan_finished", "migrate_started",
                                             "session_started", "session_finished", "migrate_finished", "finished"}));
  auto failures = read_failures();
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->front().session_id, "s-legacy");
  EXPECT_EQ(failures->front().status, "failed");
  ASSERT_TRUE(failures->front().error);
  EXPECT_NE(failures->front().error->find("bare repo missing"), std::string::npos) << *failures->front().error;
  EXPECT_EQ(db_.query_value<int64_t>("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_FALSE(done_setting());
}

TEST_F(StartupMigrationTest, FailedRunsSayWhyAndLeaveTheGateIdle) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {R"(for s in failed not-implemented not-implemented deferred migrated; do
  echo "{\"event\":\"session_finished\",\"timestamp\":\"t\",\"payload\":{\"status\":\"$s\",\"mirrorOnly\":false}}"
done
echo '{"event":"session_finished","timestamp":"t","payload":{"status":"failed","mirrorOnly":"yes"}}')",
       "Some sessions could not be imported: 1 deferred, 2 failed, 2 not-implemented"},
      {R"(for s in failed not-implemented not-implemented; do
  echo "{\"event\":\"session_finished\",\"timestamp\":\"t\",\"payload\":{\"status\":\"$s\"}}"
done)",
       "Some sessions could not be imported: 1 failed, 2 not-implemented"},
      {"echo a >&2; echo >&2; echo '   ' >&2; echo b >&2; exit 3", "a\nb"},
      {"exit 3", "Migration utility exited with status exit status: 3"},
      {"kill -9 $$", "Migration utility exited with status signal: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    one_session_left();
    install_tool(c.script);
    EXPECT_EQ(message_of("run_startup_migration"), c.message);
    EXPECT_FALSE(app_.startup_gate->running());
    EXPECT_FALSE(app_.startup_gate->released());
    EXPECT_FALSE(done_setting());
  }
  env_.set("VORNELITH_MIGRATE_BIN", (tmp_ / "missing").string());
  EXPECT_EQ(message_of("run_startup_migration"), "Bundled migration utility was not found");
  env_.set("VORNELITH_MIGRATE_BIN", tmp_.path().string());  // a directory is ignored too
  EXPECT_EQ(message_of("run_startup_migration"), "Bundled migration utility was not found");
  EXPECT_FALSE(app_.startup_gate->running());
  EXPECT_EQ(app_.startup_gate->claim_run(), state::StartupMigrationGate::Claim::Claimed);  // Idle again
}

TEST_F(StartupMigrationTest, AReleasedGateAnswersAtOnceAndStartsNothing) {
  one_session_left();
  install_tool("touch \"$LOG\"");
  app_.startup_gate->release();
  EXPECT_EQ(call("run_startup_migration"), (Json{{"status", "complete"}, {"legacy_session_count", 0}, {"pushed_refs", false}}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "log"));
}

// The tool of these runs waits for a file named after its run before it ends (with the exit code
// written in that file), and records that it started.
class GateTest : public StartupMigrationTest {
 protected:
  GateTest() {
    one_session_left();
    install_tool(R"(n=$(cat ")" + (tmp_ / "runs").string() + R"(" 2>/dev/null || echo 0); n=$((n+1)); echo $n > ")" +
                 (tmp_ / "runs").string() + R"("
touch ")" + (tmp_ / "started").string() + R"($n"
while [ ! -e ")" + (tmp_ / "go").string() + R"($n" ]; do sleep 0.01; done
exit $(cat ")" + (tmp_ / "go").string() + R"($n"))");
  }
  std::future<std::string> start_run() {
    return std::async(std::launch::async, [this] {
      try {
        return call("run_startup_migration").dump();
      } catch (const Error& e) {
        return "error: " + e.message();
      }
    });
  }
  void await_file(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(tmp_ / name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(std::filesystem::exists(tmp_ / name)) << name;
  }
  // Until `n` runs wait at the gate for the run in progress.
  void await_waiting(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app_.startup_gate->waiting() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(app_.startup_gate->waiting(), n);
  }
  void finish(int run, int code) { tmp_.write("go" + std::to_string(run), std::to_string(code)); }
  static constexpr const char* kEmpty = R"({"status":"complete","legacy_session_count":0,"pushed_refs":false})";
  static constexpr const char* kPushed = R"({"status":"complete","legacy_session_count":1,"pushed_refs":true})";
};

TEST_F(GateTest, ASecondRunWaitsForTheFirstToSucceed) {
  auto first = start_run();
  await_file("started1");
  auto second = start_run();
  finish(1, 0);
  EXPECT_EQ(first.get(), kPushed);
  EXPECT_EQ(second.get(), kEmpty);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "started2"));  // one tool only
}

TEST_F(GateTest, AfterAFailedRunAWaitingRunWaitsOnUntilAnotherSucceeds) {
  auto first = start_run();
  await_file("started1");
  auto second = start_run();
  // A run that came only after the failure would claim the gate itself.
  await_waiting(1);
  finish(1, 3);
  EXPECT_EQ(first.get(), "error: Migration utility exited with status exit status: 3");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto third = start_run();
  await_file("started2");
  finish(2, 0);
  EXPECT_EQ(third.get(), kPushed);
  EXPECT_EQ(second.get(), kEmpty);
}

TEST_F(StartupMigrationTest, WaitingForReadinessEndsWhenReadyOrAfterItsTime) {
  app_.startup_gate->ready_timeout_ms = 20;
  EXPECT_EQ(message_of("wait_for_startup_ready"), "Vornelith startup did not finish in time");
  app_.startup_gate->ready_timeout_ms = 60'000;
  std::thread ready([gate = app_.startup_gate] { gate->mark_app_ready(); });
  EXPECT_EQ(call("wait_for_startup_ready"), Json());
  ready.join();
  EXPECT_EQ(call("wait_for_startup_ready"), Json());
}

}  // namespace
}  // namespace vornelith::commands::startup_migration

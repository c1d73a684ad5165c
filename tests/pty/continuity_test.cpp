#include "pty/continuity.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/row_test_support.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"

namespace vornelith::pty {
namespace {

using testing::LogCapture;

struct ContinuityTest : db::testing::MigratedDb {
  state::AppState app;

  ContinuityTest() {
    db.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p', 't0', 't0')");
    db.execute(
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    for (const char* id : {"s1", "s2"}) {
      db.execute(
          "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
          "VALUES (?1, 'p1', 'a1', 'claude-code', 't0', 't0')",
          std::string(id));
    }
    app.set_database(db);
  }

  struct Stored {
    std::optional<int64_t> turns;
    std::optional<int64_t> commands;
    std::string updated_at;
  };
  std::optional<Stored> stored(const std::string& id) {
    auto row = db.query_one(
        "SELECT agent_turn_seq, command_seq, updated_at FROM session_transactional_state_v2 WHERE id = ?1", id);
    if (!row) return std::nullopt;
    return Stored{row->get<std::optional<int64_t>>("agent_turn_seq"), row->get<std::optional<int64_t>>("command_seq"),
                  row->get<std::string>("updated_at")};
  }
};

TEST(BaseSessionId, CutsPathGuestAndShellSuffixes) {
  struct Case {
    const char* key;
    const char* base;
  } cases[] = {{"s1", "s1"},
               {"s1::shell:2", "s1"},
               {"s1::guest:g7", "s1"},
               {"s1:path:/w/x::shell:1", "s1"},
               {"s1::guest:g7::shell:3", "s1"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(base_session_id(c.key), c.base) << c.key;
}

TEST_F(ContinuityTest, GuestAndShellTerminalsWriteTheirSessionsRowAndTheLastWriteWins) {
  persist_session_continuity_snapshot(app, "s1::shell:1", {3, 7});
  auto first = stored("s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->turns, 3);
  EXPECT_EQ(first->commands, 7);
  EXPECT_TRUE(parse_rfc3339(first->updated_at)) << first->updated_at;
  EXPECT_FALSE(stored("s1::shell:1"));

  // A second write replaces both counters; an absent counter is stored as NULL.
  persist_session_continuity_snapshot(app, "s1::guest:g2", {std::nullopt, 9});
  auto second = stored("s1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->turns, std::nullopt);
  EXPECT_EQ(second->commands, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_transactional_state_v2"), 1);
}

TEST_F(ContinuityTest, KeepsTheOtherColumnsOfAnExistingRow) {
  db.execute(
      "INSERT INTO session_transactional_state_v2 (id, current_checkpoint_id, updated_at) VALUES ('s2', 'abc', 't0')");
  persist_session_continuity_snapshot(app, "s2", {1, 2});
  EXPECT_EQ(db.query_value<std::string>("SELECT current_checkpoint_id FROM session_transactional_state_v2 WHERE id = 's2'"),
            "abc");
  EXPECT_EQ(stored("s2")->commands, 2);
}

TEST(ContinuityWithoutDatabase, DoesNothingAndLogsNothing) {
  state::AppState app;
  LogCapture logs;
  persist_session_continuity_snapshot(app, "s1", {1, 1});
  spawn_persist_session_continuity_snapshot(&app, "s1", {1, 1});
  spawn_persist_session_continuity_snapshot(nullptr, "s1", {1, 1});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ContinuityTest, AFailedWriteIsLoggedNotThrown) {
  LogCapture logs;
  // The row's session does not exist: the foreign key refuses the insert.
  EXPECT_NO_THROW(persist_session_continuity_snapshot(app, "ghost::shell:1", {1, 1}));
  EXPECT_TRUE(logs.contains("Failed to persist continuity snapshot for session ghost: ")) << logs.lines().size();
  EXPECT_FALSE(stored("ghost"));
}

TEST_F(ContinuityTest, BackgroundWriteLandsThroughTheRuntime) {
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  app.runtime = runtime;
  spawn_persist_session_continuity_snapshot(&app, "s2::guest:g1", {5, 6});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stored("s2") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto row = stored("s2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->turns, 5);
  EXPECT_EQ(row->commands, 6);
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::pty

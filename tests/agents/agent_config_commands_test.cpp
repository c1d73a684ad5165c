// The agent configuration commands through the command table, over a real database, with the
// events on a broadcast subscriber and the agent-settings work recorded by a stand-in.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agents/agent_pool.hpp"
#include "agents/tool_settings.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "state/app_state.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::commands {
namespace {

// Records each request in the order the blocking pool ran it; can be told to fail.
struct RecordingToolSettings : agents::AgentToolSettings {
  void ensure_tool_server(const std::string& type, const std::string& exe) override {
    record("ensure " + type + " " + exe);
  }
  // The wording keeps switching on and switching off apart, so a test can tell a removal request
  // from no request.
  void set_tool_auto_approval(const std::string& type, const std::string& exe, bool on) override {
    record(std::string(on ? "approve " : "unapprove ") + type + " " + exe);
  }
  // Stores the call and wakes the waiter before it may throw, so failing calls count towards
  // `await` too. The guard releases the mutex when the exception leaves.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    cv.notify_all();
    if (fail) throw Error::io("settings file is read-only");
  }
  // Waits until `n` calls were made and returns them all.
  std::vector<std::string> await(size_t n) {
    std::unique_lock lock(mutex);
    // The ten-second limit turns a missing call into a short list that fails the comparison, not a
    // hung test. With `n` = 0 the condition already holds and the calls so far come back at once.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    return calls;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // When set, requests are still recorded but then throw an IO error. Set it before queuing work,
  // since it is read on the pool's thread.
  bool fail = false;
};

// Runs commands against an app whose agent-settings work goes to the recorder through a real
// runtime. Command results and events are checked on the test's thread, while the recorder's calls
// arrive later on the blocking thread, so tests read them through `await`.
class AgentConfigCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    app_.agent_tool_settings = tools_;
    app_.runtime = runtime_;
  }
  // A test may already have shut the runtime down to wait for its work, so shutting down twice has
  // to work.
  void TearDown() override { runtime_->shutdown(); }

  Json create(const Json& config) { return call("create_agent_config", {{"config", config}}); }

  // One blocking thread: work runs in the order it was queued.
  std::shared_ptr<runtime::Runtime> runtime_ = std::make_shared<runtime::Runtime>(1, 1);
  std::shared_ptr<RecordingToolSettings> tools_ = std::make_shared<RecordingToolSettings>();
};

TEST_F(AgentConfigCommandsTest, EveryCommandNeedsTheDatabase) {
  // The arguments are complete, so a missing field cannot be what fails. The id "x" exists
  // nowhere, yet the error is about the database, which shows that it is checked before the
  // lookup.
  const std::pair<const char*, Json> calls[] = {
      {"get_agent_config", {{"id", "x"}}},
      {"list_agent_configs", Json::object()},
      {"create_agent_config", {{"config", {{"name", "C"}, {"agent_type", "codex"}, {"executable_path", "codex"}}}}},
      {"update_agent_config", {{"id", "x"}, {"update", Json::object()}}},
      {"delete_agent_config", {{"id", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(name, args), "Internal error: Database not initialized");
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(tools_->await(0).empty());
}

TEST_F(AgentConfigCommandsTest, CreateOncePerTypeRegistersSetsUpAndAnnounces) {
  open_database();
  Json claude = create({{"name", "Claude"},
                        {"agent_type", "claude-code"},
                        {"executable_path", "/opt/claude"},
                        {"args", {"--verbose", "a b"}},
                        {"color", "#f80"},
                        {"unknown", 1}});
  EXPECT_TRUE(is_uuid(claude["id"].get<std::string>()));
  // The arguments go in as an array and come back as a string holding compact JSON, so this
  // compares text; without arguments the field is null, as the next configuration shows.
  EXPECT_EQ(claude["args"], R"(["--verbose","a b"])");
  EXPECT_EQ(claude["auto_approve_tools"], false);
  EXPECT_EQ(claude["created_at"], claude["updated_at"]);

  Json codex = create({{"name", "Codex"}, {"agent_type", "codex"}, {"executable_path", "codex"}});
  EXPECT_EQ(codex["args"], nullptr);

  // A second configuration of a type comes back as the stored one, and is still set up and announced.
  Json again = create({{"name", "Other"}, {"agent_type", "claude-code"}, {"executable_path", "/elsewhere"}});
  // Equality with the first result means that the new name "Other" and the path "/elsewhere" were
  // dropped, and that no timestamp moved.
  EXPECT_EQ(again, claude);

  auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "agent_configs:created");
  EXPECT_EQ(events[0].payload_json, codec::dump(claude));
  EXPECT_EQ(events[1].payload_json, codec::dump(codex));
  EXPECT_EQ(events[2].payload_json, codec::dump(claude));
  // The third request carries the stored path /opt/claude, not the /elsewhere just passed in, so
  // setup works from the row and not from the request.
  EXPECT_EQ(tools_->await(3), (std::vector<std::string>{"ensure claude-code /opt/claude", "ensure codex codex",
                                                         "ensure claude-code /opt/claude"}));
  // Creation also registers each configuration's type in the agent pool under its id.
  EXPECT_EQ(app_.agent_pool->agent_type_of(claude["id"]), "claude-code");
  EXPECT_EQ(app_.agent_pool->agent_type_of(codex["id"]), "codex");

  EXPECT_EQ(call("get_agent_config", {{"id", codex["id"]}}), codex);
  EXPECT_EQ(call("list_agent_configs"), (Json{claude, codex}));  // by name

  // Bad arguments name the key and change nothing.
  EXPECT_EQ(error_of("create_agent_config", {{"config", {{"name", "G"}, {"agent_type", "gemini-cli"}}}}),
            "other: invalid args `config`: missing field `executable_path`");
  // The rejected gemini-cli configuration left no row, and no event follows either.
  EXPECT_EQ(call("list_agent_configs").size(), 2u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentConfigCommandsTest, UpdateMergesAndChangesApprovalOnlyWhenAsked) {
  open_database();
  Json codex = create({{"name", "Codex"}, {"agent_type", "codex"}, {"executable_path", "/bin/codex"},
                       {"args", {"--x"}}});
  // Discards the creation event, so the count further down covers updates alone.
  drain();
  // A fixed text in place of the timestamp makes the change visible even if creation and update
  // fall within the same clock tick.
  app_.database().execute("UPDATE agent_configs SET updated_at = 'earlier'");

  Json renamed = call("update_agent_config", {{"id", codex["id"]}, {"update", {{"name", "Renamed"}}}});
  // Starts from the created row and takes over only the new name and the new timestamp, so the
  // comparison proves that every other field, the arguments included, survived the update.
  Json expected = codex;
  expected["name"] = "Renamed";
  EXPECT_NE(renamed["updated_at"], "earlier");
  expected["updated_at"] = renamed["updated_at"];
  EXPECT_EQ(renamed, expected);

  // Switching off what is already off still asks the agent program to remove the approval.
  Json off = call("update_agent_config", {{"id", codex["id"]}, {"update", {{"auto_approve_tools", false}}}});
  EXPECT_EQ(off["auto_approve_tools"], false);
  // Changes the path and the approval together: the request recorded below names /new/codex, so
  // the merge comes before the approval work.
  Json on = call("update_agent_config",
                 {{"id", codex["id"]}, {"update", {{"auto_approve_tools", true}, {"executable_path", "/new/codex"}}}});
  EXPECT_EQ(on["auto_approve_tools"], true);
  EXPECT_EQ(on["args"], R"(["--x"])");

  // The name-only update queued nothing: with one blocking thread it would have run first.
  EXPECT_EQ(tools_->await(3),
            (std::vector<std::string>{"ensure codex /bin/codex", "unapprove codex /bin/codex", "approve codex /new/codex"}));
  auto events = drain();
  // One event for each of the three updates, including the one that switched off what was already
  // off.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "agent_configs:updated");
  EXPECT_EQ(events[0].payload_json, codec::dump(renamed));
  EXPECT_EQ(events[2].payload_json, codec::dump(on));

  // An unknown id is an error and announces nothing; the update does not create a row.
  EXPECT_EQ(error_of("update_agent_config", {{"id", "nope"}, {"update", {{"name", "x"}}}}),
            "Not found: Agent config not found: nope");
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentConfigCommandsTest, DeleteAnnouncesTheIdAndLeavesThePoolAlone) {
  open_database();
  Json codex = create({{"name", "Codex"}, {"agent_type", "codex"}, {"executable_path", "codex"}});
  const std::string id = codex["id"];
  drain();

  // Deletion returns null, and its event carries just the id, not the whole configuration as the
  // created and updated events do.
  EXPECT_EQ(call("delete_agent_config", {{"id", id}}), nullptr);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent_configs:deleted");
  EXPECT_EQ(events[0].payload_json, codec::dump(Json{{"id", id}}));
  EXPECT_EQ(error_of("get_agent_config", {{"id", id}}), "Not found: Agent config not found: " + id);
  // The row is gone but the pool still knows the type for this id.
  EXPECT_EQ(app_.agent_pool->agent_type_of(id), "codex");

  // Deleting twice is not silently accepted: the second attempt reports the missing row and sends
  // no event.
  EXPECT_EQ(error_of("delete_agent_config", {{"id", id}}), "Not found: Agent config not found: " + id);
  EXPECT_TRUE(drain().empty());

  // The type is free again: a new creation makes a new row.
  Json fresh = create({{"name", "Codex 2"}, {"agent_type", "codex"}, {"executable_path", "codex"}});
  // Had the old row still counted for its type, creation would have returned it with the old id.
  EXPECT_NE(fresh["id"], id);
}

TEST_F(AgentConfigCommandsTest, FailedAgentSettingsWorkIsOnlyLogged) {
  open_database();
  testing::LogCapture logs;
  // Set before the first command, so both the setup and the approval request throw on the blocking
  // thread.
  tools_->fail = true;
  Json codex = create({{"name", "Codex"}, {"agent_type", "codex"}, {"executable_path", "codex"}});
  call("update_agent_config", {{"id", codex["id"]}, {"update", {{"auto_approve_tools", true}}}});
  // Returns once the second call is recorded, which is before its exception has been caught and
  // logged.
  tools_->await(2);
  // The second call's warning is written once the work returns; the runtime's shutdown waits for it.
  runtime_->shutdown();
  EXPECT_TRUE(logs.contains("Failed to ensure MCP config for codex: IO error: settings file is read-only"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("Failed to update tool auto-approval for codex: IO error: settings file is read-only"))
      << ::testing::PrintToString(logs.lines());
  // Creation and update were both announced although their settings work failed, so the events do
  // not depend on its outcome.
  EXPECT_EQ(drain().size(), 2u);
}

}  // namespace
}  // namespace vornelith::commands

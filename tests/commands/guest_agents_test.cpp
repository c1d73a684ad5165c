#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "commands/guest_agents.hpp"
#include "commands/remote_dispatch.hpp"
#include "common/codec.hpp"
#include "common/ids.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "events/events.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::commands {
namespace {

using codec::Json;

class GuestAgentsTest : public testing::CommandTest {
 protected:
  Json create(const std::string& parent, const std::string& type = "claude-code") {
    return call("create_guest_agent", {{"parent_session_id", parent}, {"agent_config_id", "cfg-1"}, {"agent_type", type}});
  }
  std::vector<events::EventItem> events_named(const std::string& name) {
    std::vector<events::EventItem> out;
    for (auto& item : drain())
      if (item.name == name) out.push_back(item);
    return out;
  }
};

TEST_F(GuestAgentsTest, CreateRecordsTheGuestUnderAKeyOfItsOwnAndAnnouncesIt) {
  db::Database db = open_database();
  // No session of that id exists: the guest is recorded all the same.
  Json created = create("sess-1");
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parent_session_id", "agent_config_id", "agent_type", "pty_key",
                                            "cli_session_id", "created_at"}));
  const std::string id = created["id"];
  const std::string key = created["pty_key"];
  EXPECT_TRUE(is_uuid(id));
  EXPECT_TRUE(std::regex_match(key, std::regex("sess-1::guest:[a-z0-9]{6}"))) << key;
  EXPECT_EQ(key.find(id.substr(0, 6)), std::string::npos) << "the tag is not taken from the id";
  EXPECT_EQ(created["parent_session_id"], "sess-1");
  EXPECT_EQ(created["agent_config_id"], "cfg-1");
  EXPECT_TRUE(is_uuid(created["cli_session_id"].get<std::string>()));

  auto stored = db::get_guest_agent(db, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(created, codec::encode(*stored)) << "created_at as stored";
  auto announced = events_named("guest_agents:created");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(Json::parse(announced[0].payload_json), created);
}

TEST_F(GuestAgentsTest, ConversationIdsFollowTheAgentType) {
  const std::string key = "sess-1::guest:abc123";
  // Codex: reproducible from the key, different for another key.
  EXPECT_EQ(cli_session_id_for_guest("codex", key), cli_session_id_for_guest("codex", key));
  EXPECT_NE(cli_session_id_for_guest("codex", key), cli_session_id_for_guest("codex", "sess-1::guest:abc124"));
  EXPECT_TRUE(is_uuid(cli_session_id_for_guest("codex", key)));
  // OpenCode ids of its own form.
  EXPECT_TRUE(std::regex_match(cli_session_id_for_guest("opencode", key), std::regex("ses_[A-Za-z0-9]{26}")));
  // Any other type, letter case included: a fresh random UUID each time.
  for (const char* type : {"Codex", "OpenCode", "claude-code", "gemini-cli", ""}) {
    SCOPED_TRACE(type);
    std::string a = cli_session_id_for_guest(type, key);
    EXPECT_TRUE(is_uuid(a));
    EXPECT_NE(a, cli_session_id_for_guest(type, key));
    EXPECT_NE(a, cli_session_id_for_guest("codex", key));
  }

  open_database();
  Json codex = create("sess-2", "codex");
  EXPECT_EQ(codex["cli_session_id"], cli_session_id_for_guest("codex", codex["pty_key"].get<std::string>()));
}

TEST_F(GuestAgentsTest, TagsAreDrawnOverTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 400; ++i) {
    std::string tag = guest_pty_tag();
    ASSERT_TRUE(std::regex_match(tag, std::regex("[a-z0-9]{6}"))) << tag;
    seen += tag;
  }
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789"))
    EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST_F(GuestAgentsTest, ListIsInCreationOrderAndPerSession) {
  open_database();
  EXPECT_EQ(call("get_guest_agents", {{"parent_session_id", "sess-1"}}), Json::array());
  std::vector<Json> made;
  for (int i = 0; i < 3; ++i) made.push_back(create("sess-1"));
  create("sess-other");
  Json listed = call("get_guest_agents", {{"parent_session_id", "sess-1"}});
  EXPECT_EQ(listed, Json(made));
}

TEST_F(GuestAgentsTest, DeleteRemovesTheRecordAndAnnouncesOnlyWhatExisted) {
  open_database();
  Json guest = create("sess-1");
  drain();
  EXPECT_EQ(call("delete_guest_agent", {{"id", "no-such-guest"}}), nullptr);
  EXPECT_TRUE(drain().empty());

  EXPECT_EQ(call("delete_guest_agent", {{"id", guest["id"]}}), nullptr);
  auto deleted = events_named("guest_agents:deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].payload_json, codec::dump(Json{{"id", guest["id"]},
                                                 {"parent_session_id", "sess-1"},
                                                 {"pty_key", guest["pty_key"]}}));
  EXPECT_EQ(call("get_guest_agents", {{"parent_session_id", "sess-1"}}), Json::array());
}

TEST_F(GuestAgentsTest, EveryCommandNeedsTheDatabase) {
  EXPECT_EQ(error_of("get_guest_agents", {{"parent_session_id", "s"}}), "Internal error: Database not initialized");
  EXPECT_EQ(error_of("create_guest_agent", {{"parent_session_id", "s"}, {"agent_config_id", "c"}, {"agent_type", "t"}}),
            "Internal error: Database not initialized");
  EXPECT_EQ(error_of("delete_guest_agent", {{"id", "g"}}), "Internal error: Database not initialized");
}

TEST_F(GuestAgentsTest, TheWebRemoteRunsThemAsTheDesktopDoes) {
  open_database();
  auto remote = [&](std::string_view name, const Json& params) {
    auto out = remote_dispatch(command_table(), app_, name, params);
    EXPECT_TRUE(std::holds_alternative<Json>(out)) << std::get<std::string>(out);
    return std::holds_alternative<Json>(out) ? std::get<Json>(out) : Json();
  };
  Json created =
      remote("create_guest_agent", {{"parentSessionId", "sess-9"}, {"agentConfigId", "cfg"}, {"agentType", "codex"}});
  EXPECT_EQ(created["parent_session_id"], "sess-9");
  EXPECT_EQ(remote("get_guest_agents", {{"parentSessionId", "sess-9"}}), Json::array({created}));
  EXPECT_EQ(remote("delete_guest_agent", {{"id", created["id"]}}), nullptr);
  std::vector<std::string> names;
  for (auto& item : drain()) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"guest_agents:created", "guest_agents:deleted"}));
}

}  // namespace
}  // namespace vornelith::commands

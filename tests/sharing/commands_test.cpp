#include "commands/command_table.hpp"
#include "commands/remote_dispatch.hpp"
#include "fixture.hpp"

namespace vornelith::testing::sharing_tests {
namespace {

const std::vector<std::string> kSharingCommands = {
    "share_session",        "revoke_share",          "list_shared_guests",    "kick_guest",
    "set_guest_permission", "set_sharing_visibility", "send_terminal_size",   "send_keyframe_to_guest",
    "join_shared_session",  "sharing_pty_write",     "leave_shared_session", "get_shared_git_status",
    "get_shared_terminal_history", "get_shared_session_logs"};

struct SharingCommandsTest : SharingFixture {
  SharingRelay relay;
  SharingCommandsTest() { use(relay); }
  ~SharingCommandsTest() override {
    app.sharing->shutdown();
    app.guest_sessions->shutdown();
  }
  commands::CommandReply call(const std::string& name, const Json& args) {
    return commands::run_command_call(commands::command_table(), app, name, args);
  }
};

TEST_F(SharingCommandsTest, TheDesktopRunsThemAndTheWebRemoteRefusesThem) {
  for (const auto& name : kSharingCommands) {
    SCOPED_TRACE(name);
    const auto* entry = commands::command_table().find(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->available);
    EXPECT_TRUE(entry->desktop_only);
    auto outcome = commands::remote_dispatch(commands::command_table(), app, name, Json{{"sessionId", "s1"}, {"jwt", "j"}});
    EXPECT_EQ(std::get<std::string>(outcome), "Not available in web remote mode");
  }
  EXPECT_EQ(relay.connections_accepted(), 0u);

  auto shared = call("share_session", {{"sessionId", "s1"}, {"jwt", "j"}});
  ASSERT_TRUE(shared.ok) << shared.value.dump();
  EXPECT_EQ(shared.value.size(), 2u);
  EXPECT_TRUE(shared.value["invite_code"].is_string());
  EXPECT_EQ(shared.value["invite_token"].get<std::string>().size(), 64u);
  auto guests = call("list_shared_guests", {{"sessionId", "s1"}});
  ASSERT_TRUE(guests.ok);
  EXPECT_EQ(guests.value, Json::array());
  auto size = call("send_terminal_size", {{"sessionId", "s1"}, {"cols", 100}, {"rows", 30}});
  EXPECT_TRUE(size.ok) << size.value.dump();

  auto joined = call("join_shared_session", {{"inviteCode", shared.value["invite_code"]},
                                             {"token", shared.value["invite_token"]},
                                             {"displayName", "Me"},
                                             {"jwt", "j"}});
  ASSERT_TRUE(joined.ok) << joined.value.dump();
  const std::string local_id = joined.value["local_id"];
  auto write = call("sharing_pty_write", {{"localId", local_id}, {"data", {104, 105}}});
  ASSERT_FALSE(write.ok);
  EXPECT_EQ(write.value["message"], "Invalid operation: Write permission not granted");
  EXPECT_EQ(write.value["code"], "invalid_operation");
  auto logs = call("get_shared_session_logs", {{"localId", local_id}});
  ASSERT_TRUE(logs.ok);
  EXPECT_EQ(logs.value, Json::array());
  EXPECT_TRUE(call("get_shared_git_status", {{"localId", local_id}}).value.is_null());
  EXPECT_TRUE(call("leave_shared_session", {{"localId", local_id}}).ok);
  auto again = call("leave_shared_session", {{"localId", local_id}});
  EXPECT_EQ(again.value["code"], "not_found");

  auto bad = call("join_shared_session", {{"inviteCode", "ABCD-EFG?"}, {"token", "00"}, {"displayName", "Me"}, {"jwt", "j"}});
  EXPECT_EQ(bad.value["message"], "Internal error: Invalid invite code");
  EXPECT_TRUE(call("revoke_share", {{"sessionId", "s1"}}).ok);
}

}  // namespace
}  // namespace vornelith::testing::sharing_tests

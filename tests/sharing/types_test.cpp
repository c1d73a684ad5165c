#include <gtest/gtest.h>

#include "sharing/sharing_events.hpp"
#include "sharing/types.hpp"

namespace vornelith::sharing {
namespace {

TEST(SharingWire, WrittenFormsKeepTheirKeysAndOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {relay_text(relay::Register{"ABCD-EFGH", "hash", "jwt", std::nullopt}),
       R"({"type":"Register","invite_code":"ABCD-EFGH","token_hash":"hash","jwt":"jwt"})"},
      {relay_text(relay::JoinOk{SessionInfo{"Ann", true, std::nullopt}}),
       R"({"type":"JoinOk","session_info":{"host_display_name":"Ann","can_write":true,"guest_id":null}})"},
      {host_text(host::TerminalSize{120, 40}), R"({"type":"TerminalSize","cols":120,"rows":40})"},
      {host_text(host::PermissionChanged{"g1", true}), R"({"type":"PermissionChanged","guest_id":"g1","can_write":true})"},
      {host_text(host::LogSnapshot{}), R"({"type":"LogSnapshot","logs":[]})"},
      {host_text(host::Presence{}), R"({"type":"Presence","guests":[]})"},
      {host_text(host::SessionEnded{}), R"({"type":"SessionEnded"})"},
      {host_text(host::ExcavatorStatus{true, 4294967295u}), R"({"type":"ExcavatorStatus","running":true,"agent_count":4294967295})"},
      {host_text(host::LogAppend{Json(nullptr)}), R"({"type":"LogAppend","line":null})"},
      {codec::to_json_text(SharingPresencePayload{"s1", {{"g\"1", "Bo\n", false}}}),
       R"({"sessionId":"s1","guests":[{"guest_id":"g\"1","display_name":"Bo\n","can_write":false}]})"},
      {codec::to_json_text(SharingGuestJoinedPayload{"s1", "", "Guest"}),
       R"({"sessionId":"s1","guestId":"","displayName":"Guest"})"},
      {codec::to_json_text(LocalTerminalSizePayload{"shared-1", 80, 24}), R"({"localId":"shared-1","cols":80,"rows":24})"},
      {codec::to_json_text(LocalExcavatorStatusPayload{"shared-1", nullptr, 3}),
       R"({"sessionId":"shared-1","running":null,"agentCount":3})"},
      {codec::to_json_text(JoinSessionResult{"shared-1", "Ann", false, ""}),
       R"({"local_id":"shared-1","host_display_name":"Ann","can_write":false,"guest_id":""})"},
      {codec::to_json_text(InviteInfo{"ABCD-EFGH", "00"}), R"({"invite_code":"ABCD-EFGH","invite_token":"00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(SharingWire, StrictReadersRefuseWhatIsNotTheirs) {
  EXPECT_NO_THROW(decode_guest_control(R"({"type":"RequestWrite","extra":1})"));
  for (const char* bad : {R"({"type":"requestWrite"})", "{}", "not json", R"({"type":5})", "[]"})
    EXPECT_ANY_THROW(decode_guest_control(bad)) << bad;

  auto info = decode_session_info(Json::parse(R"({"host_display_name":"Ann","can_write":false,"guest_id":null})"));
  EXPECT_FALSE(info.guest_id);
  EXPECT_EQ(decode_session_info(Json::parse(R"({"host_display_name":"Ann","can_write":true})")).can_write, true);
  EXPECT_EQ(decode_session_info(Json::parse(R"({"host_display_name":"A","can_write":true,"guest_id":"g"})")).guest_id, "g");
  for (const char* bad : {R"({"host_display_name":"Ann"})", R"({"can_write":true})", "null",
                          R"({"host_display_name":"Ann","can_write":"yes"})"})
    EXPECT_ANY_THROW(decode_session_info(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace vornelith::sharing

// Live session sharing through the started program: its fourteen commands are the desktop
// window's alone, so the web remote refuses every one of them before it reads what it was given
// (a bad invite code included), and no sharing event reaches it. The sharing road itself (a relay
// on loopback, real terminals, two guests) is driven by the sharing tests through the managers
// start-up makes, whose wiring the wiring table checks; this build's relay address is empty.

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(Sharing, TheWebRemoteRefusesEverySharingCommand) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  auto& remote = device.remote();
  const Json params = {{"session_id", "s1"}, {"jwt", "j"}, {"guest_id", "g"}, {"can_write", true},
                       {"visible", true}, {"cols", 80}, {"rows", 24}, {"keyframe", "k"},
                       {"invite_code", "not a code"}, {"token", "zz"}, {"display_name", "d"},
                       {"local_id", "shared-1"}, {"data", "ls\n"}, {"submitted", true}};
  for (const char* name : {"share_session", "revoke_share", "list_shared_guests", "kick_guest", "set_guest_permission",
                           "set_sharing_visibility", "send_terminal_size", "send_keyframe_to_guest",
                           "join_shared_session", "sharing_pty_write", "leave_shared_session",
                           "get_shared_git_status", "get_shared_terminal_history", "get_shared_session_logs"})
    EXPECT_EQ(remote.failure(name, params), "Not available in web remote mode") << name;
  // Something the remote does carry, so that any event sent before it has surely arrived.
  remote.call("get_app_setting", {{"key", "theme"}});
  for (const char* event : {"sharing:started", "sharing:ended", "sharing:session_ended"})
    EXPECT_TRUE(remote.take_events(event).empty()) << event;
}

}  // namespace
}  // namespace vornelith::testing::e2e

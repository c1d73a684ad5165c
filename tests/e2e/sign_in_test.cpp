// Sign-in through the started program: the bridge is the desktop window's alone, so the web
// remote knows none of its names, refuses the desktop-only sign-in commands, and never carries
// the bridge's event. (The bridge itself is reached only from a window; the app tests drive it as
// start-up makes it.)

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(SignIn, TheWebRemoteReachesNoneOfTheBridge) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  auto& remote = device.remote();
  for (const char* name : {"plugin:clerk|initialize", "plugin:clerk|get_client_authorization_header",
                           "plugin:clerk|set_client_authorization_header", "plugin:event|emit"}) {
    EXPECT_EQ(remote.failure(name, {{"event", "plugin-clerk-auth-cb"}, {"payload", Json::object()}, {"header", "x"}}),
              std::string("Unknown command: ") + name);
  }
  for (const char* name : {"reset_clerk_store", "take_pending_auth_ticket"})
    EXPECT_EQ(remote.failure(name), "Not available in web remote mode") << name;
  // Something the remote does carry, so that the events so far have surely arrived.
  remote.call("get_app_setting", {{"key", "ui_zoom"}});
  EXPECT_TRUE(remote.take_events("plugin-clerk-auth-cb").empty());
  EXPECT_FALSE(std::filesystem::exists(device.data_dir() / "clerk-store"));
}

}  // namespace
}  // namespace vornelith::testing::e2e

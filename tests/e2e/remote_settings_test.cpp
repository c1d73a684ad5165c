// The runtime settings as a browser reaches them through the started program's web remote: the
// cloud connection's secrets (the device key pair, the account credential) are refused both ways,
// and what the interface keeps there is served.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {

TEST(RemoteSettings, TheCloudConnectionsSecretsAreRefusedAndOtherKeysServed) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  auto& remote = device.remote();
  for (const char* key : {"_device_keypair", "_convex_auth_payload"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(remote.failure("get_app_setting", {{"key", key}}), "Not available in web remote mode");
    EXPECT_EQ(remote.failure("set_app_setting", {{"key", key}, {"value", "planted"}}),
              "Not available in web remote mode");
  }
  remote.call("set_app_setting", {{"key", "ui_zoom"}, {"value", "1.25"}});
  EXPECT_EQ(remote.call("get_app_setting", {{"key", "ui_zoom"}}), "1.25");

  auto status = device.stop();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device.log();
  db::Database db = db::Database::open(device.data_dir() / db::kDatabaseFileName);
  EXPECT_NE(db::get_setting(db, "_device_keypair"), "planted");
  EXPECT_NE(db::get_setting(db, "_convex_auth_payload"), "planted");
  EXPECT_EQ(db::get_setting(db, "ui_zoom"), "1.25");
}

}  // namespace vornelith::testing::e2e

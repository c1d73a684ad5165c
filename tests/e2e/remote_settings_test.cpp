// The runtime settings as a browser reaches them through the started program's web remote: the
// cloud connection's secrets (the device key pair, the account credential) and the settings that
// decide where credentials and reports go or where code comes from (the sign-in key, the analytics
// host, the updater's address and key) are refused both ways, and what the interface keeps there
// is served.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {

constexpr const char* kRefusedKeys[] = {"_device_keypair",       "_convex_auth_payload", "clerk_publishable_key",
                                        "analytics_host",        "updater_endpoint",     "updater_pubkey"};

TEST(RemoteSettings, SecretsAndRoutingSettingsAreRefusedAndOtherKeysServed) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  auto& remote = device.remote();
  for (const char* key : kRefusedKeys) {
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
  for (const char* key : kRefusedKeys) EXPECT_NE(db::get_setting(db, key), "planted") << key;
  EXPECT_EQ(db::get_setting(db, "ui_zoom"), "1.25");
}

}  // namespace vornelith::testing::e2e

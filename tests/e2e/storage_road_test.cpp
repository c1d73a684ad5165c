// Storage providers as a user keeps them in the settings, through the interface of the started
// program: created, listed with masked keys, changed, tested against an endpoint that does not
// answer, refused while an upload names nothing it can take, and removed. The account-linking
// page is the desktop's alone.

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(StorageRoad, ProvidersThroughTheInterface) {
  TempDir dir;
  Device device(dir / "device");
  device.start();
  Remote& remote = device.remote();
  EXPECT_EQ(remote.call("list_storage_providers"), Json::array());

  const std::string endpoint = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
  const Json created = remote.call(
      "create_storage_provider",
      {{"input", {{"label", "Media"}, {"endpoint", endpoint}, {"region", "us-east-1"}, {"bucket", "media"},
                  {"access_key", "AKIAE2EACCESSKEY0001"}, {"secret_key", "e2e-secret-key-value-0001"}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["secret_key_masked"], "e2e-********0001");
  EXPECT_EQ(created["url_expiry_hours"], 168);
  auto changed = remote.wait_event([](const Json& e) { return e.value("event", "") == "storage:providers_changed"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->dump().find("e2e-secret-key-value-0001"), std::string::npos);

  remote.call("update_storage_provider", {{"id", id}, {"update", {{"path_prefix", "att"}}}});
  const Json listed = remote.call("list_storage_providers");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path_prefix"], "att");
  EXPECT_EQ(listed.dump().find("e2e-secret-key-value-0001"), std::string::npos);

  EXPECT_EQ(remote.failure("test_storage_connection", {{"id", id}}),
            "Could not reach storage provider. Check the endpoint URL and your network connection.");
  EXPECT_EQ(remote.failure("upload_attachment", {{"projectId", "none"}, {"fileName", "a.tar.gz"},
                                                 {"contentType", "application/zip"}, {"data", Json::array({1})},
                                                 {"context", "issue"}}),
            "Invalid operation: Unsupported file type: gz");
  EXPECT_EQ(remote.failure("open_oauth_connect", {{"forgeType", "github"}}), "Not available in web remote mode");

  remote.call("delete_storage_provider", {{"id", id}});
  EXPECT_EQ(remote.call("list_storage_providers"), Json::array());
  EXPECT_EQ(device.log().find("e2e-secret-key-value-0001"), std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing::e2e

// Provider accounts as a user manages them in the started program: an account added and listed
// with its token masked, checked, renamed, refused removal while a project uses it, and a folder
// analysed for its forge and the account that serves it.

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

TEST(ForgeAccounts, AddCheckUseAndAnalyse) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  auto& remote = device.remote();

  const std::string token = "ghp_e2eSecretToken0123456789";
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", "https://github.com/"}, {"forge_type", "GitHub"},
                                                {"token", token}, {"label", "Work"}}),
            "");
  ASSERT_EQ(remote.failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", token}}),
            "");
  EXPECT_EQ(remote.failure("save_forge_token", {{"hostname", "h"}, {"forge_type", "gitea"}, {"token", "t"}}),
            "Invalid operation: Unknown account type: gitea");
  EXPECT_TRUE(remote.wait_event([](const Json& e) { return e["event"] == "forge:tokens_changed"; }));

  Json listed = remote.call("list_forge_tokens");
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["hostname"], "git.e2e.test");
  EXPECT_EQ(listed[1]["hostname"], "github.com");
  EXPECT_EQ(listed[1]["token_masked"], "ghp_********6789");
  EXPECT_EQ(listed.dump().find(token), std::string::npos);
  const std::string hub = listed[1]["id"];
  const std::string own = listed[0]["id"];

  EXPECT_EQ(remote.call("verify_forge_token", {{"forge_type", "github"}, {"token", token}, {"username", nullptr}}), "ok");
  ASSERT_EQ(remote.failure("update_forge_token", {{"id", hub}, {"label", "Personal"}}), "");
  EXPECT_EQ(remote.call("list_forge_tokens")[1]["label"], "Personal");

  // A project cloned with the origin's account holds on to it.
  Project project = set_up_project(device, origin, write_agent_script(dir.path()), own);
  EXPECT_EQ(remote.failure("delete_forge_token", {{"id", own}}),
            "Invalid operation: Cannot remove this account \u2014 it is used by: app");
  EXPECT_TRUE(remote.call("detect_project_forge", {{"project_id", project.id}}).is_null());  // no known forge host

  // A folder whose origin is on GitHub: its forge and the account that serves that host.
  const auto folder = dir / "checkout";
  std::filesystem::create_directories(folder);
  device.git_ok({"init", "-q"}, folder);
  device.git_ok({"remote", "add", "origin", "git@github.com:octo/tool.git"}, folder);
  Json analysis = remote.call("analyze_folder", {{"path", folder.string()}});
  EXPECT_EQ(analysis["is_git_repo"], true);
  EXPECT_EQ(analysis["matching_token_id"], hub);
  EXPECT_EQ(analysis["folder_name"], "checkout");
  EXPECT_EQ(remote.call("detect_forge_from_path", {{"path", folder.string()}}), analysis["forge_info"]);
  EXPECT_EQ(analysis["forge_info"]["owner"], "octo");

  ASSERT_EQ(remote.failure("delete_forge_token", {{"id", hub}}), "");
  EXPECT_EQ(remote.call("list_forge_tokens").size(), 1u);
  EXPECT_EQ(device.log().find(token), std::string::npos);
}

}  // namespace
}  // namespace vornelith::testing::e2e

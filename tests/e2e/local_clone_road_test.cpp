// A repository on this machine cloned through the interface of the started program, by file:// URL
// and by path: the project holds the origin's history, the interface hears the download's
// progress, and a missing repository fails without leaving a directory behind.

#include <gtest/gtest.h>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

TEST(LocalCloneRoad, FileUrlAndPathCloneAndAMissingRepositoryLeavesNothing) {
  TempDir dir;
  Device device(dir / "device");
  const Origin origin = make_origin(dir.path());
  device.start();
  Remote& remote = device.remote();

  const struct {
    std::string url, repo;
  } cases[] = {{"file://" + origin.bare.string(), "by-url"}, {origin.bare.string(), "by-path"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    remote.take_events("clone:progress");
    const Json created = remote.call("clone_repository",
                                     {{"clone_url", c.url}, {"owner", "team"}, {"repo_name", c.repo}, {"token_id", Json()}});
    const stdfs::path path = created.value("path", "");
    ASSERT_TRUE(stdfs::is_regular_file(path / "README.md")) << created.dump();
    EXPECT_EQ(device.git_ok({"log", "-1", "--format=%s", "main"}, path), "Initial commit\n");
    auto progress = remote.wait_event([](const Json& e) {
      return e.value("event", "") == "clone:progress" && e["payload"].value("stage", "") == "downloading";
    });
    EXPECT_TRUE(progress);
  }

  const stdfs::path missing = dir / "nowhere.git";
  const std::string error = remote.failure(
      "clone_repository", {{"clone_url", "file://" + missing.string()}, {"owner", "team"}, {"repo_name", "gone"},
                           {"token_id", Json()}});
  EXPECT_NE(error.find("Failed to clone repository: "), std::string::npos) << error;
  bool left = false;
  for (const auto& entry : stdfs::recursive_directory_iterator(device.store_home()))
    if (entry.path().filename() == "gone") left = true;
  EXPECT_FALSE(left);
}

}  // namespace
}  // namespace vornelith::testing::e2e

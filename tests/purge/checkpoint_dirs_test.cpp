// Checkpoint directories: where a row's directory is, the containment check, measuring and removal.

#include <gtest/gtest.h>

#include <filesystem>

#include "purge/checkpoint_dirs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::purge {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

TEST(CheckpointDirsTest, SizeCountsFilesAndLinksOwnLengthsAndNeverFollowsLinks) {
  TempDir tmp;
  auto dir = tmp / "cp";
  tmp.write("cp/manifest.json", std::string(10, 'm'));
  tmp.write("cp/a/b/delta.bin", std::string(1500, 'd'));
  stdfs::create_directories(dir / "a" / "empty");
  tmp.write("outside/big.bin", std::string(50000, 'x'));
  stdfs::create_symlink("../outside/big.bin", dir / "to-file");        // 18 bytes of its own
  stdfs::create_symlink(tmp / "outside", dir / "a" / "to-dir");         // never entered
  stdfs::create_symlink("missing", dir / "dangling");                   // 7 bytes
  uint64_t to_dir_length = (tmp / "outside").native().size();
  EXPECT_EQ(dir_size(dir), 10u + 1500u + 18u + to_dir_length + 7u);

  EXPECT_EQ(dir_size(tmp / "nothing-here"), 0u);
  EXPECT_EQ(dir_size(tmp / "cp" / "manifest.json"), 0u);
}

TEST(CheckpointDirsTest, TheDirectoryIsTheManifestsParentElseTheCheckpointsFallback) {
  const stdfs::path checkpoints = "/data/checkpoints";
  const std::pair<const char*, const char*> cases[] = {
      {"/data/checkpoints/s1/c1/manifest.json", "/data/checkpoints/s1/c1"},
      {"rel/c1/manifest.json", "rel/c1"},  // relative to the working directory, as stored
      {"manifest.json", ""},               // a bare name: the empty path, which names nothing
      {"", "/data/checkpoints/s1/c1"},
      {"/", "/data/checkpoints/s1/c1"},
  };
  for (const auto& [manifest, dir] : cases)
    EXPECT_EQ(checkpoint_dir_for(manifest, "s1", "c1", checkpoints), stdfs::path(dir)) << manifest;
}

TEST(CheckpointDirsTest, OnlyDirectoriesStrictlyInsideTheCheckpointsDirectoryAreOurs) {
  TempDir tmp;
  auto root_named = tmp / "data" / "checkpoints";
  stdfs::create_directories(root_named / "s1" / "c1");
  stdfs::create_directories(tmp / "outside" / "c9");
  stdfs::create_symlink(tmp / "outside", root_named / "s2");          // a session dir leading out
  stdfs::create_symlink(tmp / "outside" / "c9", root_named / "s1" / "c2");  // a checkpoint dir leading out
  stdfs::create_symlink("c1", root_named / "s1" / "c3");              // leads to a sibling inside
  auto root = stdfs::canonical(root_named);

  const std::pair<stdfs::path, bool> cases[] = {
      {root_named / "s1" / "c1", true},
      {root_named / "s1" / "c1" / "", true},
      {root_named / "s1", true},
      {root_named / "s1" / "c3", true},
      {root_named, false},
      {root_named / "s1" / ".." / "..", false},
      {root_named / "s1" / "c1" / "..", false},
      {root_named / ".." / ".." / "outside" / "c9", false},
      {root_named / "s2" / "c9", false},
      {root_named / "s1" / "c2", false},
      {tmp / "outside" / "c9", false},
      {root_named / "s1" / "missing", false},
      {"", false},
  };
  for (const auto& [dir, inside] : cases) EXPECT_EQ(lies_inside(dir, root), inside) << dir;
  EXPECT_FALSE(lies_inside(root_named / "s1" / "c1", stdfs::path()));
}

TEST(CheckpointDirsTest, RemovalTakesTheTreeAndALinkItselfButNotAFile) {
  TempDir tmp;
  tmp.write("cp/sub/file", "x");
  tmp.write("outside/keep", "k");
  stdfs::create_symlink(tmp / "outside", tmp / "cp" / "link");
  std::error_code ec;
  remove_tree(tmp / "cp", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(stdfs::exists(tmp / "cp"));
  EXPECT_TRUE(stdfs::exists(tmp / "outside" / "keep"));

  stdfs::create_symlink(tmp / "outside", tmp / "linked-cp");
  remove_tree(tmp / "linked-cp", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / "linked-cp")));
  EXPECT_TRUE(stdfs::exists(tmp / "outside" / "keep"));

  auto file = tmp.write("not-a-dir", "f");
  remove_tree(file, ec);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_TRUE(stdfs::exists(file));
}

}  // namespace
}  // namespace vornelith::purge

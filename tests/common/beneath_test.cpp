#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/beneath.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

namespace stdfs = std::filesystem;
using fs::beneath::Error;
using fs::beneath::Links;
using fs::beneath::Root;

// The same answers whether openat2 resolves the path or the O_NOFOLLOW walk does.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    was_ = fs::beneath::openat2_in_use();
    fs::beneath::use_openat2(GetParam());
    secret_ = outside_.write("secret", "outside secret");
    root_ = dir_.path() / "root";
    stdfs::create_directories(root_ / "real");
    dir_.write("root/real/file", "inside");
    stdfs::create_symlink(secret_, root_ / "leaf-link");
    stdfs::create_symlink(outside_.path(), root_ / "mid-link");
    stdfs::create_symlink("real", root_ / "inner-link");
  }
  void TearDown() override { fs::beneath::use_openat2(was_); }

  int refusal(const std::function<void()>& step) {
    try {
      step();
    } catch (const Error& e) {
      return e.code().value();
    }
    return 0;
  }

  bool was_ = true;
  testing::TempDir dir_, outside_;
  stdfs::path secret_, root_;
};

TEST_P(BeneathTest, ReadsFollowNoLinkAndStayBeneath) {
  Root root(root_);
  EXPECT_EQ(root.read_regular("real/file"), "inside");
  EXPECT_EQ(root.read_regular("missing"), std::nullopt);
  struct Case {
    const char* rel;
    int err;
  } cases[] = {
      {"leaf-link", ELOOP},        // a link at the leaf
      {"mid-link/secret", ELOOP},  // a link on the way
      {"inner-link/file", ELOOP},  // even one that stays inside
      {"../root/real/file", EXDEV},
      {"real", EINVAL},  // a directory is not a file
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { root.read_regular(c.rel); }), c.err) << c.rel;
  // A leaf link is read as its text, never followed.
  EXPECT_EQ(root.read("leaf-link"), secret_.string());
  EXPECT_EQ(refusal([&] { root.read("mid-link/secret"); }), ELOOP);
}

TEST_P(BeneathTest, InTreeFollowsOnlyLinksThatStayInside) {
  Root tree(root_, Links::InTree);
  int err = refusal([&] { tree.read_regular("mid-link/secret"); });
  EXPECT_TRUE(err == EXDEV || err == ELOOP) << err;
  err = refusal([&] { tree.read_regular("leaf-link"); });
  EXPECT_TRUE(err == EXDEV || err == ELOOP) << err;
  // openat2 lets a link inside the tree through; the walk follows none.
  if (GetParam()) {
    EXPECT_EQ(tree.read_regular("inner-link/file"), "inside");
  } else {
    EXPECT_EQ(refusal([&] { tree.read_regular("inner-link/file"); }), ELOOP);
  }
}

TEST_P(BeneathTest, ABoundedSizeIsTaken) {
  Root root(root_);
  EXPECT_EQ(refusal([&] { root.read_regular("real/file", 3); }), EFBIG);
  EXPECT_EQ(root.read_regular("real/file", 6), "inside");
}

TEST_P(BeneathTest, WritesReplaceALeafLinkAndRefuseOneOnTheWay) {
  Root root(root_);
  root.write("leaf-link", "mine", {.mode = 0600});
  EXPECT_FALSE(stdfs::is_symlink(root_ / "leaf-link"));
  EXPECT_EQ(fs::read_file(root_ / "leaf-link"), "mine");
  EXPECT_EQ(fs::read_file(secret_), "outside secret");
  EXPECT_EQ(refusal([&] { root.write("mid-link/secret", "x"); }), ELOOP);
  EXPECT_EQ(refusal([&] { root.write("mid-link/new", "x"); }), ELOOP);
  EXPECT_EQ(fs::read_file(secret_), "outside secret");
  EXPECT_FALSE(stdfs::exists(outside_.path() / "new"));

  // Missing directories are made with the mode asked for; the file too; nothing left beside it.
  root.write("a/b/c", "deep", {.mode = 0600, .dir_mode = 0700, .sync = true});
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "a/b"), {}), 1);

  // Removing a link removes the link.
  root.write("gone", "x");
  stdfs::create_symlink(secret_, root_ / "gone2");
  root.remove("gone2");
  EXPECT_TRUE(stdfs::exists(secret_));
  EXPECT_EQ(refusal([&] { root.remove("mid-link/secret"); }), ELOOP);
  EXPECT_TRUE(stdfs::exists(secret_));
}

TEST_P(BeneathTest, RemovingATreeRemovesItsLinksAsLinks) {
  Root root(root_);
  dir_.write("root/tree/a/b/file", "x");
  stdfs::create_directory_symlink(outside_.path(), root_ / "tree/a/out");
  stdfs::create_symlink(secret_, root_ / "tree/leaf");
  root.remove_all("tree");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "tree")));
  EXPECT_EQ(fs::read_file(secret_), "outside secret");
  root.remove_all("tree");  // absent: nothing
  EXPECT_EQ(refusal([&] { root.remove_all("mid-link/secret"); }), ELOOP);
  EXPECT_TRUE(stdfs::exists(secret_));
}

// An agent can nest directories far deeper than one descriptor per level allows: such a tree
// still goes, whole, by remove_tree as by remove_all, its links removed as links.
TEST_P(BeneathTest, ATreeNestedThousandsDeepIsRemovedWhole) {
  std::string deep = "tree";
  for (int i = 0; i < 1100; ++i) deep += "/d";
  ASSERT_EQ(::mkdir((root_ / "tree").c_str(), 0755), 0);
  // Made level by level from a descriptor: the whole path is longer than PATH_MAX.
  int at = ::open((root_ / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  for (int i = 0; i < 1100; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    if (i % 300 == 0) ASSERT_EQ(::symlinkat(outside_.path().c_str(), at, "out"), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  ::close(at);
  fs::beneath::remove_tree(root_ / "tree");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "tree")));
  for (const auto& e : stdfs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().rfind(".removing-", 0), std::string::npos) << e.path() << " was left";
  EXPECT_EQ(fs::read_file(secret_), "outside secret");
  fs::beneath::remove_tree(root_ / "tree");  // absent: nothing
}

// A path with ".." opened by openat2 while renames go on elsewhere on the system: the kernel may
// ask for the resolution again (EAGAIN), which the opener does; the caller never sees it.
TEST(Beneath, DotDotResolvesWhileSomethingElseIsRenamed) {
  testing::TempDir dir, elsewhere;
  dir.write("real/file", "inside");
  Root root(dir.path());
  ASSERT_EQ(root.read_regular("real/file"), "inside");
  ASSERT_TRUE(fs::beneath::openat2_in_use()) << "this kernel has no openat2: the retry cannot be tried";
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const stdfs::path a = elsewhere.path() / "a", b = elsewhere.path() / "b";
    stdfs::create_directories(a);
    while (!stop) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    try {
      if (root.read_regular("real/../real/file") != std::optional<std::string>("inside")) ++failures;
    } catch (const Error&) {
      ++failures;
    }
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace vornelith

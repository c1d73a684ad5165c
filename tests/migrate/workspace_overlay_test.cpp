// The legacy workspace overlay over real directories: what it counts, what it leaves alone, and
// what the worktree holds afterwards (files, modes, links, deletions; ".git"/".vorn" untouched).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "migrate/workspace_overlay.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;

// "f path content", "x path content" (executable), "l path target", "d path".
void build(const stdfs::path& root, const std::vector<std::string>& entries) {
  stdfs::create_directories(root);
  for (const auto& e : entries) {
    const char kind = e[0];
    const auto sp = e.find(' ', 2);
    const std::string rel = e.substr(2, sp == std::string::npos ? std::string::npos : sp - 2);
    const std::string rest = sp == std::string::npos ? "" : e.substr(sp + 1);
    const stdfs::path p = root / rel;
    stdfs::create_directories(p.parent_path());
    if (kind == 'd') {
      stdfs::create_directories(p);
    } else if (kind == 'l') {
      stdfs::create_symlink(rest, p);
    } else {
      FILE* f = fopen(p.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(rest.data(), 1, rest.size(), f);
      fclose(f);
      stdfs::permissions(p, kind == 'x' ? stdfs::perms(0755) : stdfs::perms(0644));
    }
  }
}

// Every entry under the root (".git"/".vorn" included), in the same notation, sorted.
std::vector<std::string> describe(const stdfs::path& root) {
  std::vector<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    const auto st = it->symlink_status();
    if (stdfs::is_symlink(st)) {
      out.push_back("l " + rel + " " + stdfs::read_symlink(it->path()).string());
    } else if (stdfs::is_directory(st)) {
      out.push_back("d " + rel);
    } else {
      const bool exec = (st.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      out.push_back(std::string(exec ? "x " : "f ") + rel + " " + fs::read_file(it->path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

ino_t inode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

struct OverlayCase {
  const char* name;
  std::vector<std::string> source;
  std::vector<std::string> target;
  uint64_t count;
  std::vector<std::string> after;  // the target afterwards, sorted
  std::vector<std::string> untouched;  // target paths that keep their inode
};

class OverlayCases : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayCases, TargetMirrorsSource) {
  const auto& c = GetParam();
  vornelith::testing::TempDir tmp;
  const auto src = tmp / "src";
  const auto dst = tmp / "dst";
  build(src, c.source);
  build(dst, c.target);
  std::vector<std::pair<std::string, ino_t>> before;
  for (const auto& rel : c.untouched) before.emplace_back(rel, inode(dst / rel));
  const auto source_before = describe(src);

  EXPECT_EQ(overlay_legacy_workspace_state(src, dst), c.count);

  auto want = c.after;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(describe(dst), want);
  for (const auto& [rel, ino] : before) EXPECT_EQ(inode(dst / rel), ino) << rel << " was rewritten";
  EXPECT_EQ(describe(src), source_before) << "the legacy side is only read";
}

INSTANTIATE_TEST_SUITE_P(
    Overlay, OverlayCases,
    ::testing::Values(
        OverlayCase{"IdenticalFileUntouched", {"f a.txt hi"}, {"f a.txt hi"}, 0, {"f a.txt hi"}, {"a.txt"}},
        OverlayCase{"ExecBitDiffers", {"x run.sh echo"}, {"f run.sh echo"}, 1, {"x run.sh echo"}, {}},
        OverlayCase{"SameSizeOtherBytes", {"f a abc"}, {"f a abd"}, 1, {"f a abc"}, {}},
        OverlayCase{"EqualLinkUntouched", {"l ln ../x//y"}, {"l ln ../x/y"}, 0, {"l ln ../x/y"}, {"ln"}},
        OverlayCase{"LinkOverFile", {"l ln rel/target"}, {"f ln data"}, 1, {"l ln rel/target"}, {}},
        OverlayCase{"FileOverLink", {"f ln data"}, {"l ln data"}, 1, {"f ln data"}, {}},
        OverlayCase{"DirectoryOverFile", {"d sub"}, {"f sub x"}, 1, {"d sub"}, {}},
        OverlayCase{"FileOverDirectory", {"f sub x"}, {"f sub/a 1", "f sub/b 2"}, 1, {"f sub x"}, {}},
        OverlayCase{"DirectoryOverLinkToDirectory", {"f d/in 1"}, {"d real", "l d real"}, 3,
                    {"d d", "f d/in 1"}, {}},
        OverlayCase{"TargetOnlyDirectoryCountsEach", {"f keep k"}, {"f keep k", "f gone/a 1", "f gone/b 2"}, 3,
                    {"f keep k"}, {}},
        OverlayCase{"EmptySourceClearsAllButRepoEntries", {},
                    {"f .git gitdir: /x", "f .vorn/project.yaml p", "f a 1", "d b/c"}, 3,
                    {"f .git gitdir: /x", "d .vorn", "f .vorn/project.yaml p"}, {}},
        OverlayCase{"LinkToDirectoryNotWalked", {"d real", "f real/in 1", "l alias real"}, {}, 3,
                    {"d real", "f real/in 1", "l alias real"}, {}},
        OverlayCase{"NestedRepoEntriesIgnoredBothSides",
                    {"f sub/.git/HEAD legacy", "f sub/.vorn/x legacy", "f sub/a new"},
                    {"f sub/.git/HEAD mine", "f sub/.vorn/x mine", "f sub/a old"}, 1,
                    {"d sub", "d sub/.git", "f sub/.git/HEAD mine", "d sub/.vorn", "f sub/.vorn/x mine",
                     "f sub/a new"},
                    {"sub/.git/HEAD"}},
        OverlayCase{"NewTreeCreated", {"f a/b/c deep", "x a/run go"}, {}, 4,
                    {"d a", "d a/b", "f a/b/c deep", "x a/run go"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Overlay, MissingSourceRootFailsBeforeTouchingTarget) {
  vornelith::testing::TempDir tmp;
  build(tmp / "dst", {"f a 1"});
  EXPECT_THROW(overlay_legacy_workspace_state(tmp / "missing", tmp / "dst"), stdfs::filesystem_error);
  EXPECT_EQ(describe(tmp / "dst"), std::vector<std::string>{"f a 1"});
}

TEST(Overlay, PathSetOrdersDirectoryBeforeItsContents) {
  vornelith::testing::TempDir tmp;
  build(tmp / "r", {"f a-b 1", "f a/z 2", "f a.c 3", "d .git/x"});
  OverlayPathSet paths;
  collect_overlay_paths(tmp / "r", tmp / "r", paths);
  // "a/z" follows "a" directly although "-" and "." sort before "/" byte-wise.
  EXPECT_EQ(std::vector<stdfs::path>(paths.begin(), paths.end()),
            (std::vector<stdfs::path>{"a", "a/z", "a-b", "a.c"}));
}

TEST(Overlay, RemoveOverlayPathRemovesLinkNotTarget) {
  vornelith::testing::TempDir tmp;
  build(tmp.path(), {"f keep/x 1", "l ln keep", "l dangling nowhere"});
  remove_overlay_path(tmp / "ln");
  remove_overlay_path(tmp / "dangling");
  remove_overlay_path(tmp / "absent");
  EXPECT_EQ(describe(tmp.path()), (std::vector<std::string>{"d keep", "f keep/x 1"}));
}

}  // namespace
}  // namespace vornelith::migrate

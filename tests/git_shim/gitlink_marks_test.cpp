// What the shim of a sandboxed session's shell terminal changes on a command line, and which
// gitlinks it reads as unmarked from `git ls-files -s -v -z`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_shim/gitlink_marks.hpp"

namespace vornelith::git_shim {
namespace {

// No recursion from the user's configuration for the commands it takes into submodules, ahead of
// the user's own options; status and diff ignore nested repositories last among theirs.
TEST(GitlinkMarks, StatusAndDiffIgnoreNestedRepositoriesLastAmongTheirOptions) {
  const std::string flag = "--ignore-submodules=dirty", off = "submodule.recurse=false";
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"status"}, {"status", flag}},
      {{"-C", "dir", "status", "--porcelain"}, {"-C", "dir", "status", "--porcelain", flag}},
      {{"diff", "--ignore-submodules=none", "HEAD"}, {"diff", "--ignore-submodules=none", "HEAD", flag}},
      {{"diff", "--no-ext-diff", "--quiet", "--", "a", "--"}, {"diff", "--no-ext-diff", "--quiet", flag, "--", "a", "--"}},
      {{"-c", "diff.x=status", "log"}, {"-c", "diff.x=status", "log"}},
      {{"-c", "submodule.recurse=true", "grep", "x"}, {"-c", off, "-c", "submodule.recurse=true", "grep", "x"}},
      {{"restore", "--", "status"}, {"-c", off, "restore", "--", "status"}},
      {{"-C", "d", "reset", "-q", "--", "a"}, {"-c", off, "-C", "d", "reset", "-q", "--", "a"}},
      {{"config", "--get", "submodule.recurse"}, {"config", "--get", "submodule.recurse"}},
      {{"log", "status"}, {"log", "status"}},
      {{"add", "-A"}, {"add", "-A"}},
      {{"--version"}, {"--version"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(with_nested_repositories_ignored(c.args), c.expected) << line;
  }
  EXPECT_TRUE(adds_from_work_tree({"-C", "d", "add", "-A"}));
  EXPECT_FALSE(adds_from_work_tree({"status"}));
  EXPECT_FALSE(adds_from_work_tree({"-c", "x=add", "log"}));
}

TEST(GitlinkMarks, UnmarkedGitlinksAreTheCapitalTaggedStageZeroOnes) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  std::string listing;
  for (const std::string& record : {"H 100644 " + id + " 0\tfile", "H 160000 " + id + " 0\tnest",
                                    "h 160000 " + id + " 0\tmarked", "S 160000 " + id + " 0\tskipped",
                                    "M 160000 " + id + " 2\tconflicted", "H 160000 " + id + " 0\twith\ttab and\nline",
                                    "H 160000 " + id + " 0\t", std::string("garbage"), "H 160000 " + id + " 0"}) {
    listing += record;
    listing.push_back('\0');
  }
  EXPECT_EQ(unmarked_gitlinks(listing), (std::vector<std::string>{"nest", "skipped", "with\ttab and\nline"}));
  EXPECT_TRUE(unmarked_gitlinks("").empty());
}

}  // namespace
}  // namespace vornelith::git_shim

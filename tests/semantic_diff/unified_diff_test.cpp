#include <gtest/gtest.h>

#include "semantic_diff/unified_diff.hpp"

namespace vornelith::semantic_diff {
namespace {

TEST(UnifiedDiffTest, SmallCases) {
  struct Case {
    const char* name;
    std::string old_text, new_text, diff;
    uint32_t additions, deletions;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "", 0, 0},
      {"both empty", "", "", "", 0, 0},
      {"from nothing", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
      {"to nothing", "a\n", "", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n", 0, 1},
      {"the only line", "1\n", "2\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-1\n+2\n", 1, 1},
      {"final line feed dropped", "x\n", "x",
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+x\n\\ No newline at end of file\n", 1, 1},
      {"final line feed added", "a\nx", "a\nx\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-x\n\\ No newline at end of file\n+x\n", 1, 1},
      {"line endings differ", "a\r\nb\n", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n", 1, 1},
      {"insertion after line 2", "1\n2\n3\n4\n5\n6\n", "1\n2\nnew\n3\n4\n5\n6\n",
       "--- a/f\n+++ b/f\n@@ -1,5 +1,6 @@\n 1\n 2\n+new\n 3\n 4\n 5\n", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnifiedFileDiff d = compute_unified_diff("f", c.old_text, c.new_text, 3);
    EXPECT_EQ(d.path, "f");
    EXPECT_EQ(d.diff, c.diff);
    EXPECT_EQ(d.additions, c.additions);
    EXPECT_EQ(d.deletions, c.deletions);
  }
}

TEST(UnifiedDiffTest, SixUnchangedLinesShareAHunkSevenSplitIt) {
  const std::string tail = "z1\nz2\nz3\nz4\n";
  UnifiedFileDiff six =
      compute_unified_diff("src/lib.rs", "a\n1\n2\n3\n4\n5\n6\nb\n" + tail, "A\n1\n2\n3\n4\n5\n6\nB\n" + tail, 3);
  EXPECT_EQ(six.diff,
            "--- a/src/lib.rs\n+++ b/src/lib.rs\n"
            "@@ -1,11 +1,11 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n z1\n z2\n z3\n");
  UnifiedFileDiff seven = compute_unified_diff("src/lib.rs", "a\n1\n2\n3\n4\n5\n6\n7\nb\n" + tail,
                                               "A\n1\n2\n3\n4\n5\n6\n7\nB\n" + tail, 3);
  EXPECT_EQ(seven.diff,
            "--- a/src/lib.rs\n+++ b/src/lib.rs\n"
            "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n"
            "@@ -6,7 +6,7 @@\n 5\n 6\n 7\n-b\n+B\n z1\n z2\n z3\n");
  EXPECT_EQ(seven.additions, 2u);
  EXPECT_EQ(seven.deletions, 2u);
  // Without context every change is a hunk of its own.
  EXPECT_EQ(compute_unified_diff("f", "a\nb\nc\n", "A\nb\nC\n", 0).diff,
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-c\n+C\n");
}

}  // namespace
}  // namespace vornelith::semantic_diff

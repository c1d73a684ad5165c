#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "environment/workspace.hpp"
#include "semantic_merge/unified_patch.hpp"

namespace vornelith::semantic_merge {
namespace {

std::optional<std::string> apply(const std::string& patch, const std::string& current) {
  auto parsed = parse_unified_patch(patch);
  if (!parsed) {
    ADD_FAILURE() << "does not parse:\n" << patch;
    return std::nullopt;
  }
  return apply_unified_patch(*parsed, current);
}

const std::string kHeader = "--- a/f.txt\n+++ b/f.txt\n";

// a..h changed at d.
const std::string kPatchD = kHeader + "@@ -2,5 +2,5 @@\n b\n c\n-d\n+D\n e\n f\n";

struct ApplyCase {
  const char* name;
  std::string patch;
  std::string current;
  std::optional<std::string> expected;
};

TEST(UnifiedPatch, AppliesWithExactContextAndFindsMovedHunks) {
  const std::string base = "a\nb\nc\nd\ne\nf\ng\nh\n";
  const ApplyCase cases[] = {
      {"where the header says", kPatchD, base, "a\nb\nc\nD\ne\nf\ng\nh\n"},
      {"two lines further down", kPatchD, "x\ny\n" + base, "x\ny\na\nb\nc\nD\ne\nf\ng\nh\n"},
      {"one line further up", kPatchD, "b\nc\nd\ne\nf\ng\n", "b\nc\nD\ne\nf\ng\n"},
      {"the nearest of two places wins", kPatchD, "b\nc\nd\ne\nf\nz\nz\nz\n" + base,
       "b\nc\nD\ne\nf\nz\nz\nz\n" + base},
      {"of two equally near places the earlier wins", kHeader + "@@ -3,2 +3,2 @@\n-p\n+P\n q\n",
       "p\nq\nx\nx\np\nq\n", "P\nq\nx\nx\np\nq\n"},
      {"a later hunk moves with an earlier one's offset",
       kHeader + "@@ -1,2 +1,2 @@\n-a\n+A\n b\n@@ -7,2 +7,2 @@\n g\n-h\n+H\n",
       "x\nx\na\nb\nc\nd\ng\nh\ng\nh\n", "x\nx\nA\nb\nc\nd\ng\nh\ng\nH\n"},
      {"removed last line without a line feed", kHeader + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n",
       "a\nb", "a\nb\n"},
      {"added last line without a line feed", kHeader + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n",
       "a\nb\n", "a\nc"},
      {"context last line without a line feed", kHeader + "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n",
       "a\nb", "A\nb"},
      {"into an empty file", kHeader + "@@ -0,0 +1,2 @@\n+a\n+b\n", "", "a\nb\n"},
      {"all lines removed", kHeader + "@@ -1,2 +0,0 @@\n-a\n-b\n", "a\nb\n", ""},
      {"an empty diff changes nothing", "", "a\n", "a\n"},
      {"a trimmed blank context line", kHeader + "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", "a\n\nb\n", "a\n\nB\n"},
      {"carriage returns are content", kHeader + "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+B\r\n", "a\r\nb\r\n", "a\r\nB\r\n"},
      // Looked for from the end, not counted down to it: each such hunk took seconds.
      {"a header naming a line far past the end", kHeader + "@@ -4000000000,2 +4000000000,2 @@\n a\n-b\n+B\n",
       "x\na\nb\ny\n", "x\na\nB\ny\n"},
      {"two such hunks, the later near the end",
       kHeader + "@@ -4000000000,2 +4000000000,2 @@\n a\n-b\n+B\n@@ -4000000009,1 +4000000009,1 @@\n-y\n+Y\n",
       "a\nb\nx\ny\n", "a\nB\nx\nY\n"},
      // Refusals: no fuzz, nothing looked for before the previous hunk's end.
      {"context differs in white space", kPatchD, "a\nb \nc\nd\ne\nf\n", std::nullopt},
      {"removed line differs", kPatchD, "a\nb\nc\nd2\ne\nf\n", std::nullopt},
      {"context missing from one side", kPatchD, "b\nc\nd\ne\n", std::nullopt},
      {"removed line has a line feed the file lacks at its end", kHeader + "@@ -1,2 +1,1 @@\n a\n-b\n", "a\nb",
       std::nullopt},
      {"second hunk found only before the first",
       kHeader + "@@ -5,2 +5,2 @@\n-e\n+E\n f\n@@ -8,1 +8,1 @@\n-b\n+B\n", "a\nb\nc\nd\ne\nf\ng\nh\n", std::nullopt},
      {"a line-feed-less new end that would not end the file",
       kHeader + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n", "a\nb\na\n", std::nullopt},
      {"a hunk without old lines applies only where it says", kHeader + "@@ -3,0 +4,1 @@\n+x\n", "a\n",
       std::nullopt},
  };
  for (const ApplyCase& c : cases) EXPECT_EQ(apply(c.patch, c.current), c.expected) << c.name;
}

TEST(UnifiedPatch, RefusesWhatIsNotOneFilesUnifiedDiff) {
  const std::pair<const char*, std::string> cases[] = {
      {"plain text", "hello\n"},
      {"old name without new name", "--- a/f.txt\n@@ -1 +1 @@\n-a\n+b\n"},
      {"header without counts", kHeader + "@@ -1,2 +1,2\n a\n-b\n+c\n"},
      {"header with letters", kHeader + "@@ -x +1 @@\n-a\n+b\n"},
      {"a side with lines starting at 0", kHeader + "@@ -0,1 +1 @@\n-a\n+b\n"},
      {"count beyond 32 bits", kHeader + "@@ -4294967296 +1 @@\n-a\n+b\n"},
      {"fewer lines than counted", kHeader + "@@ -1,3 +1,3 @@\n a\n-b\n+c\n"},
      {"more removed lines than counted", kHeader + "@@ -1,1 +1,1 @@\n-a\n-b\n+c\n"},
      {"stray line after a hunk", kHeader + "@@ -1 +1 @@\n-a\n+b\nstray\n"},
      {"a line of unknown kind", kHeader + "@@ -1,2 +1,2 @@\n a\n*b\n+c\n"},
      {"marker before any line", kHeader + "@@ -1 +1 @@\n\\ No newline at end of file\n-a\n+b\n"},
      {"two markers after one line", kHeader + "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n\\ x\n+b\n"},
      {"old line after the old side ended", kHeader + "@@ -1,2 +1 @@\n-a\n\\ No newline at end of file\n-b\n+c\n"},
      {"hunks out of order", kHeader + "@@ -5 +5 @@\n-e\n+E\n@@ -2 +2 @@\n-b\n+B\n"},
      {"overlapping hunks", kHeader + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -3 +3 @@\n-c\n+C\n"},
  };
  for (const auto& [name, patch] : cases) EXPECT_FALSE(parse_unified_patch(patch)) << name;
}

TEST(UnifiedPatch, ReadsHeaderCountsAndSides) {
  auto parsed = parse_unified_patch(kHeader + "@@ -3 +3,2 @@ fn section\n-c\n\\ No newline at end of file\n+C\n+D\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->hunks.size(), 1u);
  const PatchHunk& h = parsed->hunks[0];
  EXPECT_EQ(h.old_start, 3u);
  EXPECT_EQ(h.old_count, 1u);
  EXPECT_EQ(h.new_start, 3u);
  EXPECT_EQ(h.new_count, 2u);
  EXPECT_EQ(h.old_lines, (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.new_lines, (std::vector<std::string>{"C\n", "D\n"}));
}

TEST(UnifiedPatch, AppliesTheCapturesOwnDiffs) {
  // The texts of the workspace capture's diff, read and applied back onto the old text.
  std::string long_old;
  for (int i = 0; i < 40; ++i) long_old += "line " + std::to_string(i) + "\n";
  const std::string long_new = [&] {
    std::string t = long_old;
    t.replace(t.find("line 3\n"), 7, "line three\n");
    t.replace(t.find("line 30\n"), 8, "");
    return t + "tail";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n"},
      {"", "new\nfile\n"},
      {"all\ngone\n", ""},
      {"no final line feed", "no final line feed\n"},
      {"gains\n", "gains\nno line feed"},
      {"crlf\r\nlines\r\n", "crlf\r\nLINES\r\n"},
      {"\n\n\nblank\n\n\n", "\n\n\nBLANK\n\n\n"},
      {long_old, long_new},
  };
  for (const auto& [old_text, new_text] : cases) {
    const std::string diff = environment::workspace::unified_diff("dir/f.txt", old_text, new_text);
    auto parsed = parse_unified_patch(diff);
    ASSERT_TRUE(parsed) << diff;
    EXPECT_EQ(apply_unified_patch(*parsed, old_text), new_text) << diff;
  }
}

}  // namespace
}  // namespace vornelith::semantic_merge

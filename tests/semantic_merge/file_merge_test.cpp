#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "semantic_merge/file_merge.hpp"

namespace vornelith::semantic_merge {
namespace {

using Bytes = std::optional<std::string>;

struct Row {
  std::string what;
  Bytes base, ours, theirs;
  StructuralCase structural_case;
  bool clean;
  Bytes merged;
  std::string description;
};

TEST(MergeFileBytes, FileLevelCasesAreSettledByComparingBytes) {
  using C = StructuralCase;
  const Bytes none;
  const std::vector<Row> rows = {
      {"equal sides, no base", none, "a\n", "a\n", C::Converged, true, "a\n",
       "both sides converged on the same content"},
      {"equal sides beat a base", "b\n", "a\n", "a\n", C::Converged, true, "a\n",
       "both sides converged on the same content"},
      {"ours matches base", "a\n", "a\n", "t\n", C::TheirsOnly, true, "t\n", "only theirs changed; ours matches base"},
      {"theirs matches base", "a\n", "o\n", "a\n", C::OursOnly, true, "o\n", "only ours changed; theirs matches base"},
      {"theirs deleted an unchanged file", "a\n", "a\n", none, C::TheirsDeletedOursUnchanged, true, none,
       "theirs deleted; ours unchanged"},
      {"theirs deleted what ours modified", "a\n", "o\n", none, C::TheirsDeletedOursModified, false, none,
       "theirs deleted the file; ours modified it"},
      {"only ours added it", none, "o\n", none, C::OursAdded, true, "o\n", "only ours added the file"},
      {"only ours added it, empty", none, "", none, C::OursAdded, true, "", "only ours added the file"},
      {"both deleted", "a\n", none, none, C::BothDeleted, true, none, "both sides deleted the file"},
      {"neither ever had it", none, none, none, C::BothDeleted, true, none, "both sides deleted the file"},
      {"ours deleted an unchanged file", "a\n", none, "a\n", C::OursDeletedTheirsUnchanged, true, none,
       "ours deleted; theirs unchanged"},
      {"ours deleted what theirs modified", "a\n", none, "t\n", C::OursDeletedTheirsModified, false, none,
       "ours deleted the file; theirs modified it"},
      {"only theirs added it", none, none, "t\n", C::TheirsAdded, true, "t\n", "only theirs added the file"},
      {"binary: ours matches base", std::string("a\0b", 3), std::string("a\0b", 3), "t\n", C::TheirsOnly, true, "t\n",
       "only theirs changed; ours matches base"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FileMerge m = merge_file_bytes("src/lib.rs", row.base, row.ours, row.theirs);
    EXPECT_EQ(m.structural_case, row.structural_case);
    EXPECT_EQ(m.clean, row.clean);
    EXPECT_EQ(m.merged, row.merged);  // absent and empty differ
    EXPECT_EQ(m.description, row.description);
    EXPECT_FALSE(m.three_way.has_value());
  }
}

TEST(MergeFileBytes, BinaryMeansAZeroByteAmongTheFirst8192Bytes) {
  std::string at_8191(8191, 'x');
  at_8191 += '\0';
  std::string at_8192(8192, 'x');
  at_8192 += '\0';
  EXPECT_TRUE(is_binary(at_8191));
  EXPECT_FALSE(is_binary(at_8192));
  EXPECT_FALSE(is_binary(""));

  FileMerge binary = merge_textual_or_binary("f.txt", "base\n", at_8191, "theirs\n");
  EXPECT_EQ(binary.description, "binary content diverged on both sides");
  EXPECT_FALSE(binary.clean);
  EXPECT_FALSE(binary.merged.has_value());
  EXPECT_FALSE(binary.structural_case.has_value());
  EXPECT_FALSE(binary.three_way.has_value());

  // A zero byte beyond the window leaves the contents to the text merge.
  FileMerge text = merge_textual_or_binary("f.txt", "base\n", at_8192, "theirs\n");
  EXPECT_TRUE(text.three_way.has_value());
}

TEST(MergeFileBytes, ByteLevelOutcomesNameTheirKind) {
  const std::string binary("\x01\x00\x02", 3);
  const std::string invalid = "caf\xe9\n";  // Latin-1, not UTF-8

  // Without a base the text path runs with an empty one, which an empty ours matches.
  FileMerge only_theirs = merge_file_bytes("img.png", std::nullopt, std::string(), binary);
  EXPECT_EQ(only_theirs.description, "binary: only theirs changed");
  EXPECT_TRUE(only_theirs.clean);
  EXPECT_EQ(only_theirs.merged, binary);
  EXPECT_EQ(only_theirs.structural_case, StructuralCase::TheirsOnly);

  FileMerge only_ours = merge_file_bytes("notes.txt", std::nullopt, invalid, std::string());
  EXPECT_EQ(only_ours.description, "non-UTF-8 text: only ours changed");
  EXPECT_EQ(only_ours.merged, invalid);
  EXPECT_EQ(only_ours.structural_case, StructuralCase::OursOnly);

  FileMerge diverged = merge_file_bytes("notes.txt", std::string("a\n"), invalid, std::string("b\n"));
  EXPECT_EQ(diverged.description, "non-UTF-8 text content diverged on both sides");
  EXPECT_FALSE(diverged.clean);
  EXPECT_FALSE(diverged.merged.has_value());
  EXPECT_FALSE(diverged.structural_case.has_value());
}

TEST(MergeFileBytes, AConflictKeepsTheMergedTextWithItsMarkers) {
  FileMerge m = merge_file_bytes("notes.txt", std::string("one\ntwo\nthree\n"), std::string("one\nTWO\nthree\n"),
                                 std::string("one\nzwei\nthree\n"));
  ASSERT_TRUE(m.three_way.has_value());
  EXPECT_FALSE(m.clean);
  EXPECT_FALSE(m.structural_case.has_value());
  EXPECT_EQ(m.description, "semantic three-way merge: 1 manual hunks remain");
  ASSERT_TRUE(m.merged.has_value());  // the file stays, conflicted, for the user and the tools
  EXPECT_EQ(*m.merged, "one\n<<<<<<< ours\nTWO\n||||||| original\ntwo\n=======\nzwei\n>>>>>>> theirs\nthree\n");
  EXPECT_EQ(*m.merged, m.three_way->merged_text);
}

TEST(MergeFileBytes, ACleanTextMergeCountsItsAutoAppliedHunks) {
  // Disjoint lines merge cleanly, without hunks.
  FileMerge disjoint = merge_file_bytes("notes.txt", std::string("a\nb\nc\nd\ne\n"), std::string("A\nb\nc\nd\ne\n"),
                                        std::string("a\nb\nc\nd\nE\n"));
  EXPECT_TRUE(disjoint.clean);
  EXPECT_EQ(disjoint.merged, "A\nb\nc\nd\nE\n");
  EXPECT_EQ(disjoint.description, "semantic three-way merge: 0 auto-applied hunks");

  // Ours only added a blank line beside theirs' change: the block is resolved with theirs.
  FileMerge resolved = merge_file_bytes("notes.txt", std::string("x = 1\ny = 2\n"), std::string("x = 1\ny = 2\n\n"),
                                        std::string("x = 1\ny = 3\n"));
  EXPECT_TRUE(resolved.clean);
  EXPECT_EQ(resolved.merged, "x = 1\ny = 3\n");
  EXPECT_EQ(resolved.description, "semantic three-way merge: 1 auto-applied hunks");
}

TEST(MergeFileBytes, AChangeOfSignificantWhiteSpaceIsNotGivenUpForTheOtherSidesEdit) {
  struct Case {
    std::string what, path, base, ours, theirs;
    std::string ours_line, theirs_line;  // both stay, in the conflict left for the user
  };
  const std::vector<Case> cases = {
      {"python: ours moves the statement out of the if", "app.py",
       "def f(x):\n    if x:\n        a = 1\n        y = g(2)\n    return x\n",
       "def f(x):\n    if x:\n        a = 1\n    y = g(2)\n    return x\n",
       "def f(x):\n    if x:\n        a = 1\n        y = g(2, 3)\n    return x\n", "\n    y = g(2)\n",
       "\n        y = g(2, 3)\n"},
      {"typescript: ours changes a string's spacing", "app.ts", "export function f() {\n  log(\"a b\", 1);\n}\n",
       "export function f() {\n  log(\"a  b\", 1);\n}\n", "export function f() {\n  log(\"a b\", 2);\n}\n",
       "\n  log(\"a  b\", 1);\n", "\n  log(\"a b\", 2);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileMerge m = merge_file_bytes(c.path, c.base, c.ours, c.theirs);
    ASSERT_TRUE(m.three_way.has_value());
    EXPECT_FALSE(m.clean) << m.description;
    EXPECT_NE(m.three_way->merged_text.find(c.ours_line), std::string::npos) << m.three_way->merged_text;
    EXPECT_NE(m.three_way->merged_text.find(c.theirs_line), std::string::npos) << m.three_way->merged_text;
  }
}

}  // namespace
}  // namespace vornelith::semantic_merge

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "semantic_merge/classify.hpp"

namespace vornelith::semantic_merge {
namespace {

std::string block(const std::string& ours, const std::string& base, const std::string& theirs) {
  return "<<<<<<< ours\n" + ours + "||||||| original\n" + base + "=======\n" + theirs + ">>>>>>> theirs\n";
}

TEST(FindLineStartingWith, TestsAtTheStartThenOnlyAtLineStarts) {
  const std::string text = "abc\n=======\nx =======\n";
  EXPECT_EQ(find_line_starting_with(text, 0, "======="), 4u);
  EXPECT_EQ(find_line_starting_with(text, 4, "======="), 4u);
  EXPECT_EQ(find_line_starting_with(text, 5, "======="), std::nullopt);  // mid-line, and no later line starts so
  EXPECT_EQ(find_line_starting_with(text, 14, "======="), 14u);          // `from` itself is tested
  EXPECT_EQ(find_line_starting_with("=====", 0, "======="), std::nullopt);
}

TEST(TrimAndStrip, UseUnicodeWhiteSpace) {
  EXPECT_EQ(trim_whitespace("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(strip_whitespace("\ta\u2003b \u2028c\n"), "abc");
  EXPECT_EQ(trim_whitespace(" \n\t"), "");
  EXPECT_EQ(strip_whitespace("\xe2\x80"), "\xe2\x80");  // a cut character is kept as it is
}

struct Case {
  std::string what;
  std::string base_file;
  std::string ours, base, theirs;  // the block's sections
  ConflictClass conflict_class;
  std::string description;
  Resolution resolution;
};

TEST(ClassifyAndResolve, TextualRulesInOrder) {
  const std::string b = "  let total = a + b;\n";
  const std::vector<Case> cases = {
      {"both sides the same", "x\n" + b, "  let total = a - b;\n", b, "  let total = a - b;\n",
       ConflictClass::Identical, "both sides made the same edit", Resolution::applied("  let total = a - b;\n")},
      {"ours only added a trailing blank line", "x\n" + b, b + "\n", b, "  let total = a * b;\n",
       ConflictClass::DisjointSubtree, "only theirs changed; ours matches base",
       Resolution::applied("  let total = a * b;\n")},
      {"theirs only trimmed the indentation", "x\n" + b, "  let total = a * b;\n", b, "let total = a + b;\n",
       ConflictClass::DisjointSubtree, "only ours changed; theirs matches base",
       Resolution::applied("  let total = a * b;\n")},
      {"ours re-indented inside, theirs changed logic", "x\n" + b, "  let  total =  a + b;\n", b,
       "  let total = a * b;\n", ConflictClass::ReformatPlusEdit, "ours reformatted; theirs has logic change",
       Resolution::applied("  let total = a * b;\n")},
      {"theirs re-indented inside, ours changed logic", "x\n" + b, "  let total = a * b;\n", b,
       "  let total=a+b;\n", ConflictClass::ReformatPlusEdit, "theirs reformatted; ours has logic change",
       Resolution::applied("  let total = a * b;\n")},
      {"both only re-indented, differently", "x\n" + b, "  let  total = a + b;\n", b, "  let total =  a + b;\n",
       ConflictClass::OverlapModified, "both sides modified the same region differently", Resolution::manual()},
      {"both added at an empty base", "x\n", "ours();\n", "", "theirs();\n", ConflictClass::OverlapAdditive,
       "both sides added different content at the same location", Resolution::suggested("ours();\ntheirs();\n")},
      {"both changed", "x\n" + b, "  let total = a * b;\n", b, "  let total = a / b;\n",
       ConflictClass::OverlapModified, "both sides modified the same region differently", Resolution::manual()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string conflicted = "head\n" + block(c.ours, c.base, c.theirs) + "tail\n";
    ThreeWayMerge m = classify_and_resolve("notes.txt", std::nullopt, c.base_file, "", "", conflicted);
    ASSERT_EQ(m.hunks.size(), 1u);
    const MergeHunk& h = m.hunks[0];
    EXPECT_EQ(h.conflict_class, c.conflict_class);
    EXPECT_EQ(h.description, c.description);
    EXPECT_EQ(h.resolution, c.resolution);
    EXPECT_EQ(h.ours_text, c.ours);
    EXPECT_EQ(h.base_text, c.base);
    EXPECT_EQ(h.theirs_text, c.theirs);
    EXPECT_EQ(m.engine, MergeEngine::TextFallback);
    bool applied = c.resolution.kind == ResolutionKind::Applied;
    EXPECT_EQ(m.clean, applied);
    EXPECT_EQ(m.merged_text, "head\n" + (applied ? *c.resolution.text : block(c.ours, c.base, c.theirs)) + "tail\n");
    EXPECT_EQ(h.merged_line_start, 2u);
  }
}

TEST(ClassifyAndResolve, LineNumbersOfHunksInTheMergedText) {
  // The first block is resolved to nothing (theirs deleted, ours only touched white space), the
  // second stays with its six lines.
  std::string conflicted = "a\n" + block("x \n", "x\n", "") + "b\n" + block("1\n", "0\n", "2\n") + "c\n";
  ThreeWayMerge m = classify_and_resolve("notes.txt", std::nullopt, "a\nx\nb\n0\nc\n", "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 2u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::DisjointSubtree);
  EXPECT_EQ(m.hunks[0].resolution, Resolution::applied(""));
  EXPECT_EQ(m.hunks[0].merged_line_start, 2u);
  EXPECT_EQ(m.hunks[0].merged_line_end, 2u);
  EXPECT_EQ(m.hunks[1].merged_line_start, 3u);
  EXPECT_EQ(m.hunks[1].merged_line_end, 9u);
  EXPECT_EQ(m.merged_text, "a\nb\n" + block("1\n", "0\n", "2\n") + "c\n");
  EXPECT_FALSE(m.clean);
}

TEST(ClassifyAndResolve, NodeKindWithoutGrammarComesFromTheBraces) {
  const std::string long_head =
      "impl Very { fn long_name_that_goes_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on(x: i32)";
  std::string base = "fn outer() {\n  if ok { skip(); }\n  let v = 1;\n}\n" + long_head + " {\n  let w = 2;\n}\n";
  std::string conflicted = block("  let v = 2;\n", "  let v = 1;\n", "  let v = 3;\n") +
                           block("  let w = 3;\n", "  let w = 2;\n", "  let w = 4;\n");
  ThreeWayMerge m = classify_and_resolve("code.unknown", std::nullopt, base, "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 2u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::OverlapModified);
  EXPECT_EQ(m.hunks[0].node_kind, "fn outer()");
  // Cut after 80 characters.
  EXPECT_EQ(m.hunks[1].node_kind, long_head.substr(0, 80));
  // An empty base section has no node kind.
  ThreeWayMerge added = classify_and_resolve("x", std::nullopt, "{\n}\n", "", "", block("a\n", "", "b\n"));
  EXPECT_EQ(added.hunks.at(0).node_kind, std::nullopt);
}

TEST(ClassifyAndResolve, AContentLineStartingWithTheSeparatorIsTakenAsIt) {
  // The base holds a line "======= heading"; the first separator-like line ends the base section.
  std::string conflicted = "<<<<<<< ours\nours\n||||||| original\nbase\n======= heading\nmore\n=======\ntheirs\n"
                           ">>>>>>> theirs\n";
  ThreeWayMerge m = classify_and_resolve("x", std::nullopt, "base\n======= heading\nmore\n", "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 1u);
  EXPECT_EQ(m.hunks[0].base_text, "base\n");
  EXPECT_EQ(m.hunks[0].theirs_text, "more\n=======\ntheirs\n");
}

TEST(ClassifyAndResolve, AnUnfinishedBlockIsCopiedUnchanged) {
  std::string conflicted = "a\n<<<<<<< ours\nx\n||||||| original\ny\n";
  ThreeWayMerge m = classify_and_resolve("x", std::nullopt, "a\ny\n", "", "", conflicted);
  EXPECT_TRUE(m.hunks.empty());
  EXPECT_EQ(m.merged_text, conflicted);
  EXPECT_TRUE(m.clean);
}

TEST(OneSided, TakesTheChangedSideAsOneHunk) {
  ThreeWayMerge m = one_sided("notes.txt", std::nullopt, "a\n", "a\n", "a\nb", true);
  EXPECT_EQ(m.merged_text, "a\nb");
  ASSERT_EQ(m.hunks.size(), 1u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::DisjointSubtree);
  EXPECT_EQ(m.hunks[0].description, "only theirs changed; ours matches base");
  EXPECT_EQ(m.hunks[0].resolution, Resolution::applied("a\nb"));
  EXPECT_EQ(m.hunks[0].merged_line_start, 1u);
  EXPECT_EQ(m.hunks[0].merged_line_end, 2u);
  EXPECT_EQ(m.hunks[0].node_kind, std::nullopt);
  EXPECT_EQ(m.engine, MergeEngine::TextFallback);
  EXPECT_TRUE(m.clean);
}

}  // namespace
}  // namespace vornelith::semantic_merge

#include <gtest/gtest.h>

#include <string>

#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {
namespace {

TEST(LineCount, AFinalLineFeedStartsNoLine) {
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  EXPECT_EQ(line_count("a\nb"), 2u);
  EXPECT_EQ(line_count("\n\n"), 2u);
}

TEST(MergeThreeWay, EqualSides) {
  ThreeWayMerge same = merge_three_way("notes.txt", "a\n", "a\n", "a\n");
  EXPECT_TRUE(same.hunks.empty());
  EXPECT_EQ(same.merged_text, "a\n");
  EXPECT_TRUE(same.clean);

  ThreeWayMerge both = merge_three_way("notes.txt", "a\n", "b\nc\n", "b\nc\n");
  ASSERT_EQ(both.hunks.size(), 1u);
  EXPECT_EQ(both.hunks[0].conflict_class, ConflictClass::Identical);
  EXPECT_EQ(both.hunks[0].description, "both sides made the same edit");
  EXPECT_EQ(both.hunks[0].resolution, Resolution::applied("b\nc\n"));
  EXPECT_EQ(both.hunks[0].merged_line_start, 1u);
  EXPECT_EQ(both.hunks[0].merged_line_end, 2u);
  EXPECT_EQ(both.merged_text, "b\nc\n");

  ThreeWayMerge emptied = merge_three_way("notes.txt", "a\n", "", "");
  ASSERT_EQ(emptied.hunks.size(), 1u);
  EXPECT_EQ(emptied.hunks[0].merged_line_start, 1u);
  EXPECT_EQ(emptied.hunks[0].merged_line_end, 0u);
}

TEST(MergeThreeWay, LineMergeWithoutGrammar) {
  ThreeWayMerge clean = merge_three_way("notes.txt", "a\nb\nc\nd\n", "A\nb\nc\nd\n", "a\nb\nc\nD\n");
  EXPECT_TRUE(clean.clean);
  EXPECT_TRUE(clean.hunks.empty());
  EXPECT_EQ(clean.merged_text, "A\nb\nc\nD\n");
  EXPECT_EQ(clean.engine, MergeEngine::TextFallback);
  EXPECT_EQ(clean.language, std::nullopt);

  // A last line without line feed still gets its marker line on a line of its own.
  ThreeWayMerge conflict = merge_three_way("notes.txt", "a\nb", "a\nB", "a\nbb");
  EXPECT_FALSE(conflict.clean);
  EXPECT_EQ(conflict.engine, MergeEngine::TextFallback);
  EXPECT_EQ(conflict.merged_text, "a\n<<<<<<< ours\nB\n||||||| original\nb\n=======\nbb\n>>>>>>> theirs\n");
  ASSERT_EQ(conflict.hunks.size(), 1u);
  EXPECT_EQ(conflict.hunks[0].conflict_class, ConflictClass::OverlapModified);
  EXPECT_EQ(conflict.hunks[0].merged_line_start, 2u);
  EXPECT_EQ(conflict.hunks[0].merged_line_end, 8u);
}

TEST(MergeThreeWay, ACleanLineMergeInAGrammarLanguageIsSemanticWithoutParsing) {
  // Ours leaves a brace unclosed: the engine follows the grammar table, not the parse.
  ThreeWayMerge m = merge_three_way("src/lib.rs", "fn a() {}\n\n\nfn b() {}\n", "fn a() {\n\n\nfn b() {}\n",
                                    "fn a() {}\n\n\nfn c() {}\n");
  EXPECT_TRUE(m.clean);
  EXPECT_TRUE(m.hunks.empty());
  EXPECT_EQ(m.merged_text, "fn a() {\n\n\nfn c() {}\n");
  EXPECT_EQ(m.engine, MergeEngine::Semantic);
  EXPECT_EQ(m.language, "rust");
}

TEST(MergeLines, WritesDiff3Markers) {
  LineMerge m = merge_lines("", "ours\n", "theirs\n");
  EXPECT_FALSE(m.clean);
  EXPECT_EQ(m.text, "<<<<<<< ours\nours\n||||||| original\n=======\ntheirs\n>>>>>>> theirs\n");
}

}  // namespace
}  // namespace vornelith::semantic_merge

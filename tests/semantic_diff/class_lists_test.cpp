/*
 * Checks three steps of class-list diffing on small inputs: telling whether a leaf is the value of
 * a class attribute, cutting such a value into tokens, and comparing two values by their tokens.
 * The first step needs a syntax tree, so its tests parse a sample; the other two take plain text
 * plus the byte position where that text starts in its file. Positions that come back are file
 * positions, not offsets into the text passed in.
 */
#include "semantic_diff/class_lists.hpp"

#include <string>

#include <gtest/gtest.h>

#include "semantic_diff_test_support.hpp"

namespace vornelith::semantic_diff {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Whether the leaf holding `piece` (its first occurrence) counts as a class-list value.
bool class_value_at(const Parsed& p, const std::string& text, std::string_view piece) {
  // The piece must occur in the text: find gives npos otherwise, and the cast would turn that into
  // 4294967295 instead of failing.
  uint32_t at = static_cast<uint32_t>(text.find(piece));
  return is_class_attr_value_single(p.tree(), text, at, at + static_cast<uint32_t>(piece.size()));
}

TEST(ClassAttribute, HtmlAttributesByName) {
  std::string text = "<div class=\"btn primary\" id=\"main\" data-class=\"x\">hi</div>\n";
  Parsed p = parse_text("html", text);
  EXPECT_TRUE(class_value_at(p, text, "btn primary"));
  EXPECT_FALSE(class_value_at(p, text, "main"));
  EXPECT_FALSE(class_value_at(p, text, "\"x\""));
  EXPECT_FALSE(class_value_at(p, text, "hi"));
}

TEST(ClassAttribute, JsxClassNameAndClass) {
  std::string text =
      "const a = <div className=\"card wide\" class=\"legacy\" title=\"t\">x</div>;\n"
      "const b = <span className={`tag ${kind}`} />;\n";
  Parsed p = parse_text("tsx", text);
  EXPECT_TRUE(class_value_at(p, text, "\"card wide\""));
  EXPECT_TRUE(class_value_at(p, text, "\"legacy\""));
  // The quotes are part of the piece here, since a bare t would first be found inside const.
  EXPECT_FALSE(class_value_at(p, text, "\"t\""));
  // An identifier inside a template in the value: still inside the className attribute.
  EXPECT_TRUE(class_value_at(p, text, "kind"));
}

TEST(ClassTokens, WhitespaceOfAnyKindSeparates) {
  auto tokens = tokenize_classes(" a\tbb\n c\f\r", 100);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, "a");
  // The base of 100 is added to the offset: a stands at index 1 of the text, so it starts at 101,
  // and c at index 7 starts at 107.
  EXPECT_EQ(tokens[0].start, 101u);
  EXPECT_EQ(tokens[1].text, "bb");
  EXPECT_EQ(tokens[1].start, 103u);
  EXPECT_EQ(tokens[1].end, 105u);
  EXPECT_EQ(tokens[2].text, "c");
  EXPECT_EQ(tokens[2].start, 107u);
  EXPECT_TRUE(tokenize_classes("", 0).empty());
  EXPECT_TRUE(tokenize_classes(" \t\n", 0).empty());
}

TEST(ClassListChanges, ComparedAsSets) {
  struct Case {
    std::string_view old_text;
    uint32_t old_pos;
    std::string_view new_text;
    uint32_t new_pos;
    Ranges removed;
    Ranges added;
  };
  // Removed ranges point into the old file, added ones into the new. In the third case both copies
  // of a are reported, at 0 and 2.
  const Case cases[] = {
      // One class added: only it, in new-file positions (after the opening quote).
      {"\"btn primary\"", 10, "\"btn primary large\"", 20, {}, {{33, 38}}},
      {"a b", 0, "b a", 0, {}, {}},
      {"a a b", 0, "b", 50, {{0, 1}, {2, 3}}, {}},
      {"`x y`", 5, "`x`", 5, {{8, 9}}, {}},
      {"'x'", 0, "'x\ty\nz'", 0, {}, {{3, 4}, {5, 6}}},
      // Too short to carry quotes: compared as written.
      {"\"", 0, "\"", 0, {}, {}},
      {"\"\"", 0, "\"q\"", 0, {}, {{1, 2}}},
  };
  for (const Case& c : cases) {
    ClassListChanges got = class_list_sub_ranges(c.old_text, c.old_pos, c.new_text, c.new_pos);
    EXPECT_EQ(got.removed, c.removed) << c.old_text << " -> " << c.new_text;
    EXPECT_EQ(got.added, c.added) << c.old_text << " -> " << c.new_text;
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff

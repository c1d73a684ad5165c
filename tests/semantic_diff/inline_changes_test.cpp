/*
 * Checks the steps that refine the aligned rows of a diff: cutting a line into word tokens,
 * marking what differs between two paired lines, and joining a deleted and an added row of equal
 * text into one context row. The first two return values that are compared directly. The last
 * edits its list of rows in place, so its tests build rows with small helpers and render the
 * outcome as a short string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_diff/inline_changes.hpp"

namespace vornelith::semantic_diff {
namespace {

using Tokens = std::vector<std::string_view>;

TEST(InlineChangesTest, WordTokens) {
  // Letters, digits and underscores run together into one token, while each punctuation mark
  // stands alone. No byte is dropped, so the tokens joined give the line back.
  EXPECT_EQ(code_word_tokens("foo_bar(x, 42)"), (Tokens{"foo_bar", "(", "x", ",", " ", "42", ")"}));
  EXPECT_EQ(code_word_tokens("a   \tb"), (Tokens{"a", "   \t", "b"}));
  EXPECT_EQ(code_word_tokens("42abc\x0B\x0B"), (Tokens{"42abc", "\x0B", "\x0B"}));  // vertical tab: one byte each
  // Two equal letters outside ASCII stay two tokens; they do not run together as ASCII letters do.
  EXPECT_EQ(code_word_tokens("\xC3\xA4\xC3\xA4=\xE2\x80\x83"), (Tokens{"\xC3\xA4", "\xC3\xA4", "=", "\xE2\x80\x83"}));
  EXPECT_EQ(code_word_tokens(""), Tokens{});
  // Invalid bytes: one token per character the written text shows, never running past the end.
  EXPECT_EQ(code_word_tokens("\xE2\x82x\xF0"), (Tokens{"\xE2\x82", "x", "\xF0"}));
  // C3 opens a two-byte character but E2 cannot continue it, so C3 ends alone and the three bytes
  // after it stay whole.
  EXPECT_EQ(code_word_tokens("\xC3\xE2\x82\xAC"), (Tokens{"\xC3", "\xE2\x82\xAC"}));
}

TEST(InlineChangesTest, WordChangesOfLinePairs) {
  using C = InlineChange;
  const Side o = Side::kOld, n = Side::kNew;
  struct Case {
    std::string old_line, new_line;
    std::vector<InlineChange> changes;
  };
  // Offsets count characters from the start of the line, indentation included: in the first
  // non-ASCII case the digit is at byte 5 but is reported at 4. A difference in indentation alone
  // is not reported. Neighbouring changed tokens merge, as in 5 to 9 for the added text, while the
  // unchanged space in "a b" keeps two changes apart.
  const Case cases[] = {
      {"same line", "same line", {}},
      {"let x = 1;", "let y = 1;", {C{4, 5, o}, C{4, 5, n}}},
      {"    a+b", "  a-b", {C{5, 6, o}, C{3, 4, n}}},
      {"  x = 1", "\tx = 1", {}},
      {"a b", "c d", {C{0, 1, o}, C{0, 1, n}, C{2, 3, o}, C{2, 3, n}}},
      {"x = 1", "x = 1 + y", {C{5, 9, n}}},
      {"\xC3\xA4 = 1", "\xC3\xA4 = 2", {C{4, 5, o}, C{4, 5, n}}},
      {"\xC2\xA0\xC2\xA0x", "\xC2\xA0\xC2\xA0y", {C{2, 3, o}, C{2, 3, n}}},  // no-break spaces indent
      {"\xFF = 1", "\xFF = 2", {C{4, 5, o}, C{4, 5, n}}},  // an invalid byte is one character
      {"f(a, b)", "g(a)", {C{0, 1, o}, C{0, 1, n}, C{3, 6, o}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_word_inline_changes(c.old_line, c.new_line), c.changes) << c.old_line << " / " << c.new_line;
  }
}

AlignedLinePair deleted(std::string text, uint32_t line) {
  return {AlignedLine{line, std::move(text), 0}, std::nullopt, RowKind::kDeleted, {}, {}};
}
AlignedLinePair added(std::string text, uint32_t line) {
  return {std::nullopt, AlignedLine{line, std::move(text), 0}, RowKind::kAdded, {}, {}};
}
// The text fills both sides, so it must not be moved into the first one.
AlignedLinePair paired(RowKind kind, std::string text, uint32_t line) {
  return {AlignedLine{line, text, 0}, AlignedLine{line, text, 0}, kind, {}, {}};
}

// "-A" deleted, "+A" added, "=A" context with both lines, "~A" modified.
std::string show(const std::vector<AlignedLinePair>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ' ';
    out += r.kind == RowKind::kDeleted ? "-" : r.kind == RowKind::kAdded ? "+" : r.kind == RowKind::kContext ? "=" : "~";
    out += r.old_line ? r.old_line->content : r.new_line->content;
    // A row whose sides differ is shown as old|new, so a wrong join would be visible in the
    // string.
    if (r.old_line && r.new_line && r.old_line->content != r.new_line->content) out += "|" + r.new_line->content;
  }
  return out;
}

TEST(InlineChangesTest, FusingIdenticalRelocatedLines) {
  struct Case {
    std::vector<AlignedLinePair> rows;
    const char* fused;
  };
  // A modified row between two equal rows keeps them from joining, as m does for x. Place matters
  // too: A B against B A joins nothing, while in the last case x is second on both sides and
  // joins.
  const Case cases[] = {
      {{deleted("x", 1), added("x", 1)}, "=x"},
      {{added("x", 1), deleted("x", 1)}, "=x"},
      {{deleted("A", 1), deleted("B", 2), added("B", 1), added("A", 2)}, "-A -B +B +A"},
      {{deleted("A", 1), added("A", 1), paired(RowKind::kContext, "C", 2), deleted("B", 3), added("D", 3)},
       "=A =C -B +D"},
      {{deleted("x", 1), paired(RowKind::kModified, "m", 2), added("x", 2)}, "-x ~m +x"},
      {{deleted("x", 1), deleted("x", 2)}, "-x -x"},
      {{deleted("a", 1), deleted("x", 2), added("y", 1), added("x", 2)}, "-a =x +y"},
  };
  // Taken by value, because the call changes the rows and the table is const.
  for (auto c : cases) {
    fuse_identical_relocated_blocks(c.rows);
    EXPECT_EQ(show(c.rows), c.fused);
  }
  // The fused row is the deleted one, holding the added row's line; its move number stays.
  std::vector<AlignedLinePair> rows = {added("x", 7), deleted("x", 3)};
  rows[0].move_id = 1;
  rows[1].move_id = 2;
  // Set so that the last check can show that joining clears the marks of the deleted row.
  rows[1].inline_changes = {{0, 1, Side::kOld}};
  fuse_identical_relocated_blocks(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_line->line_num, 3u);
  EXPECT_EQ(rows[0].new_line->line_num, 7u);
  EXPECT_EQ(rows[0].move_id, 2u);
  EXPECT_TRUE(rows[0].inline_changes.empty());
}

}  // namespace
}  // namespace vornelith::semantic_diff

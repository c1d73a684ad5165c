/*
 * Checks how emit_aligned_rows lays two texts side by side, given a spine of paired lines,
 * stability flags and relocated declarations. The tests fill an Emission, set the inputs they
 * need, call rows() and compare the compact strings that shapes makes from the result. Indices in
 * the spine, the flags and the relocated pairs count from zero, while the strings show line
 * numbers from one, so spine pair {3, 1} appears as "4|2". Lines between two spine pairs form a
 * gap and lines after the last pair form the tail; the two are tested apart because their row
 * order can differ.
 */
#include "semantic_diff/aligned_rows.hpp"

#include <string>

#include <gtest/gtest.h>

#include "rows_check.hpp"

namespace vornelith::semantic_diff {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Joins lines with line feeds (and a final one).
std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rows as compact strings: "3|2 modified", "3|- deleted", "-|2 added".
std::vector<std::string> shapes(const std::vector<AlignedLinePair>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string s = r.old_line ? std::to_string(r.old_line->line_num) : "-";
    s += "|";
    s += r.new_line ? std::to_string(r.new_line->line_num) : "-";
    s += " ";
    s += codec::enum_name(r.kind);
    out.push_back(s);
  }
  return out;
}

// The texts stand before the tables because members are initialised in declaration order and the
// tables are built from the texts; the other order would read strings that do not exist yet.
struct Emission {
  std::string old_text, new_text;
  LineTable old_lines, new_lines;
  std::vector<bool> old_stable, new_stable;
  Pairs spine, relocated;

  Emission(const std::vector<std::string>& o, const std::vector<std::string>& n)
      : old_text(text_of(o)), new_text(text_of(n)), old_lines(old_text), new_lines(new_text),
        old_stable(o.size(), false), new_stable(n.size(), false) {}

  // Reads the members as they are now, so a test may change a flag and call it again for a second
  // result.
  std::vector<AlignedLinePair> rows() const {
    auto rows = emit_aligned_rows(RowEmissionInput{old_lines, new_lines, old_stable, new_stable, spine, relocated,
                                                   old_text, new_text, nullptr, nullptr});
    expect_rows_cover_both_texts(rows, old_lines.size(), new_lines.size());
    return rows;
  }
};

TEST(AlignedRows, SpineRowsAreContextOrModified) {
  Emission e({"a();", "  b();", "c();"}, {"a();", "    b();", "c();"});
  // The middle pair differs only in indentation, and that is enough for a modified row.
  e.spine = {{0, 0}, {1, 1}, {2, 2}};
  EXPECT_EQ(shapes(e.rows()), (std::vector<std::string>{"1|1 context", "2|2 modified", "3|3 context"}));
}

// Without a spine both texts are all tail: equal lines pair as context, y(); and z(); pair as
// modified, and w(); is left over as added.
TEST(AlignedRows, EmptySpineRunsTailStepsFromTheTop) {
  Emission e({"x();", "y();"}, {"x();", "z();", "w();"});
  EXPECT_EQ(shapes(e.rows()), (std::vector<std::string>{"1|1 context", "2|2 modified", "-|3 added"}));
}

TEST(AlignedRows, GapOfOldLinesOnly) {
  Emission e({"a();", "gone();", "", "b();"}, {"a();", "b();"});
  e.spine = {{0, 0}, {3, 1}};
  EXPECT_EQ(shapes(e.rows()), (std::vector<std::string>{"1|1 context", "2|- deleted", "3|- context", "4|2 context"}));
  e.old_stable[1] = true;
  EXPECT_EQ(shapes(e.rows())[1], "2|- context");
}

TEST(AlignedRows, GapWithOneBlankLineEachSide) {
  // Blank means whitespace only here: an empty line and one of three spaces pair as context.
  Emission e({"a();", "", "b();"}, {"a();", "   ", "b();"});
  e.spine = {{0, 0}, {2, 2}};
  EXPECT_EQ(shapes(e.rows()), (std::vector<std::string>{"1|1 context", "2|2 context", "3|3 context"}));
}

// The shared decision for one old and one new line, in a gap and after the last spine pair.
TEST(AlignedRows, SharedDecisionTable) {
  // Gap numbers are one higher than tail numbers because "a();" precedes the line under test. In
  // the last case the order differs too: the gap shows the new line first, the tail the old one.
  struct Case {
    std::string old_line, new_line;
    bool old_stable, new_stable;
    std::vector<std::string> gap, tail;
  };
  const Case cases[] = {
      {"", "n();", false, false, {"-|2 added", "2|- context"}, {"-|1 added", "1|- context"}},
      {"o();", "", false, false, {"2|- deleted", "-|2 context"}, {"1|- deleted", "-|1 context"}},
      {"o();", "n();", true, true, {"2|2 modified"}, {"1|1 modified"}},
      {"o();", "o();", false, false, {"2|2 context"}, {"1|1 context"}},
      {"function first() {", "function second() {", true, true, {"2|- deleted", "-|2 context"},
       {"1|- deleted", "-|1 context"}},
      {"function first() {", "function second() {", false, false, {"2|- deleted", "-|2 added"},
       {"1|- deleted", "-|1 added"}},
      {"function first() {", "first();", false, false, {"2|2 modified"}, {"1|1 modified"}},
      {"function same() {", "function same(x) {", false, false, {"2|2 modified"}, {"1|1 modified"}},
      {"o();", "n();", false, true, {"2|- deleted", "-|2 context"}, {"1|- deleted", "-|1 context"}},
      {"o();", "n();", true, false, {"-|2 added", "2|- context"}, {"1|- context", "-|1 added"}},
  };
  for (const Case& c : cases) {
    // In a gap: a spine pair before and after.
    Emission g({"a();", c.old_line, "z();"}, {"a();", c.new_line, "z();"});
    g.spine = {{0, 0}, {2, 2}};
    g.old_stable[1] = c.old_stable;
    g.new_stable[1] = c.new_stable;
    auto rows = shapes(g.rows());
    // Drops the rows of the two spine pairs, 1|1 and 3|3, so only the gap's rows are compared.
    rows.erase(rows.begin());
    rows.pop_back();
    EXPECT_EQ(rows, c.gap) << c.old_line << " / " << c.new_line;

    // In the tail: no spine at all.
    Emission t({c.old_line}, {c.new_line});
    t.old_stable[0] = c.old_stable;
    t.new_stable[0] = c.new_stable;
    EXPECT_EQ(shapes(t.rows()), c.tail) << c.old_line << " / " << c.new_line;
  }
}

TEST(AlignedRows, StableOldLineLetsNewLinesGoFirstInAGap) {
  Emission e({"a();", "kept();", "z();"}, {"a();", "new1();", "new2();", "kept2();", "z();"});
  e.spine = {{0, 0}, {2, 4}};
  e.old_stable[1] = true;
  e.new_stable[3] = true;
  EXPECT_EQ(shapes(e.rows()),
            (std::vector<std::string>{"1|1 context", "-|2 added", "-|3 added", "2|4 modified", "3|5 context"}));
}

TEST(AlignedRows, RelocatedDeclarationKeepsApartFromOtherLines) {
  // Old line 1 is the header of a declaration whose new place is new line 4 (after the spine's
  // last pair): in the gap, the new lines that belong to no relocated declaration come first.
  Emission e({"a();", "function moved(x) {", "z();"}, {"a();", "one();", "two();", "z();", "function moved(x, y) {"});
  e.spine = {{0, 0}, {2, 3}};
  e.relocated = {{1, 4}};
  EXPECT_EQ(shapes(e.rows()), (std::vector<std::string>{"1|1 context", "-|2 added", "-|3 added", "2|- deleted",
                                                        "3|4 context", "-|5 added"}));
}

}  // namespace
}  // namespace vornelith::semantic_diff

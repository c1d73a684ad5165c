/*
 * Formats hand-built rows and compares the text with literal output, which fixes the wording,
 * section order, cuts and trimming of the summary. Small builders make added, deleted and paired
 * rows, and diff_of wraps them in a record whose other fields keep their defaults.
 * group_contiguous is tested by itself first, since the added and deleted sections print line
 * ranges of the form it returns. The last test takes its record from compute_semantic_diff
 * instead.
 */
#include "semantic_diff/summary.hpp"

#include <string>

#include <gtest/gtest.h>

#include "semantic_diff/semantic_diff.hpp"


namespace vornelith::semantic_diff {
namespace {

AlignedLine line(uint32_t n, std::string content) { return AlignedLine{n, std::move(content), 0}; }

AlignedLinePair added(uint32_t n, std::string text = "x") {
  AlignedLinePair row;
  row.new_line = line(n, std::move(text));
  row.kind = RowKind::kAdded;
  return row;
}
AlignedLinePair deleted(uint32_t n, std::string text = "x") {
  AlignedLinePair row;
  row.old_line = line(n, std::move(text));
  row.kind = RowKind::kDeleted;
  return row;
}
AlignedLinePair paired(uint32_t o, uint32_t n, RowKind kind, std::string old_text = "x", std::string new_text = "x") {
  AlignedLinePair row;
  row.old_line = line(o, std::move(old_text));
  row.new_line = line(n, std::move(new_text));
  row.kind = kind;
  return row;
}

// The additions and deletions fields are left alone, so the totals expected in the Stats line have
// to come from the rows.
SemanticFileDiff diff_of(std::vector<AlignedLinePair> rows) {
  SemanticFileDiff d;
  d.path = "src/app.ts";
  d.aligned_lines = std::move(rows);
  return d;
}

TEST(GroupContiguous, RunsOfRisingLineNumbers) {
  using Groups = std::vector<std::pair<uint32_t, uint32_t>>;
  std::vector<AlignedLinePair> rows = {
      paired(1, 1, RowKind::kContext), added(2), added(3), paired(2, 4, RowKind::kContext), added(5), added(6),
      added(7), deleted(3), added(8), added(10), paired(4, 11, RowKind::kContext), added(12)};
  EXPECT_EQ(group_contiguous(rows, RowKind::kAdded, Side::kNew), (Groups{{2, 3}, {5, 7}, {8, 8}, {10, 10}, {12, 12}}));
  EXPECT_EQ(group_contiguous(rows, RowKind::kDeleted, Side::kOld), (Groups{{3, 3}}));
  // The kind must match and the row must have a line on the side asked for.
  EXPECT_TRUE(group_contiguous(rows, RowKind::kAdded, Side::kOld).empty());
  EXPECT_TRUE(group_contiguous({}, RowKind::kAdded, Side::kNew).empty());
}

TEST(SemanticSummary, NoChangesSaysSo) {
  SemanticFileDiff d = diff_of({paired(1, 1, RowKind::kContext), paired(2, 2, RowKind::kContent)});
  EXPECT_EQ(format_semantic_summary(d),
            "=== src/app.ts ===\n"
            "Stats: +0 / -0 / ~0  (moves: 0)\n"
            "Engine: semantic\n"
            "\n"
            "No semantic changes detected.\n");
}

TEST(SemanticSummary, EverySectionInOrder) {
  // The three added rows form two blocks, 2-3 and 9-9, while Stats counts rows and so shows +3.
  // The spaces around the first old text are there to be trimmed.
  SemanticFileDiff d = diff_of({
      paired(1, 1, RowKind::kModified, "  let a = 1;  ", "let a = 2;"),
      added(2),
      added(3),
      paired(2, 4, RowKind::kContext),
      deleted(3),
      deleted(4),
      paired(5, 5, RowKind::kModified, "x", "y"),
      added(9),
  });
  // The third to sixth values are the old range and the new range, as the expected text shows; the
  // first two do not appear in it.
  d.moves.push_back(MoveInfo{0, 210, 10, 14, 20, 24, "function_declaration:f moved"});
  d.moves.push_back(MoveInfo{1, 30, 30, 30, 2, 2, "Reordered: g"});
  EXPECT_EQ(format_semantic_summary(d),
            "=== src/app.ts ===\n"
            "Stats: +3 / -2 / ~2  (moves: 2)\n"
            "Engine: semantic\n"
            "\n"
            "Moves (block relocated with matching content):\n"
            "  \u2022 old L10-14 \u2192 new L20-24: function_declaration:f moved\n"
            "  \u2022 old L30-30 \u2192 new L2-2: Reordered: g\n"
            "\n"
            "Modifications (content changed within a matched element):\n"
            "  \u2022 L1: let a = 1;\n"
            "        \u2192 L1: let a = 2;\n"
            "  \u2022 L5: x\n"
            "        \u2192 L5: y\n"
            "\n"
            "Added blocks:\n"
            "  \u2022 new L2-3\n"
            "  \u2022 new L9-9\n"
            "\n"
            "Deleted blocks:\n"
            "  \u2022 old L3-4\n"
            "\n");
}

TEST(SemanticSummary, ListsAreCut) {
  std::vector<AlignedLinePair> rows;
  // One row more than the 50 modifications that get listed.
  for (uint32_t k = 0; k < 51; ++k) rows.push_back(paired(k + 1, k + 1, RowKind::kModified, "a", "b"));
  // 31 separate added groups and 31 separate deleted ones.
  for (uint32_t k = 0; k < 31; ++k) {
    // Steps of two leave gaps, so no rows merge into one block. The thirtieth block is at 100 + 2
    // * 29 = 158 and is the last one listed; the one at 160 goes into the "1 more" line.
    rows.push_back(added(100 + 2 * k));
    rows.push_back(deleted(100 + 2 * k));
  }
  std::string out = format_semantic_summary(diff_of(rows));
  EXPECT_NE(out.find("        \u2192 L50: b\n  ... and 1 more modifications\n\n"), std::string::npos);
  EXPECT_EQ(out.find("L51:"), std::string::npos);
  EXPECT_NE(out.find("  \u2022 new L158-158\n  ... and 1 more added blocks\n\n"), std::string::npos);
  EXPECT_NE(out.find("  \u2022 old L158-158\n  ... and 1 more deleted blocks\n\n"), std::string::npos);
  EXPECT_EQ(out.find("L160-160"), std::string::npos);
}

TEST(SemanticSummary, LongLinesCutAt77BytesOnACharacterBoundary) {
  std::string exact(77, 'a');
  std::string longer(78, 'b');
  // A two-byte character across bytes 76 and 77: the cut moves back to its first byte.
  std::string straddling = std::string(76, 'c') + "\u00e9" + "tail";
  // Trimming comes before measuring: the first text is 81 bytes with its spaces but 77 without
  // them, so it is shown whole and gets no ellipsis.
  std::string out = format_semantic_summary(diff_of({
      paired(1, 1, RowKind::kModified, "  " + exact + "  ", longer),
      paired(2, 2, RowKind::kModified, straddling, "z"),
  }));
  EXPECT_NE(out.find("  \u2022 L1: " + exact + "\n"), std::string::npos);
  EXPECT_NE(out.find("\u2192 L1: " + std::string(77, 'b') + "\u2026\n"), std::string::npos);
  EXPECT_NE(out.find("  \u2022 L2: " + std::string(76, 'c') + "\u2026\n"), std::string::npos);
}

TEST(SemanticSummary, MissingLineShowsAsZero) {
  AlignedLinePair row;
  row.old_line = line(4, "gone");
  row.kind = RowKind::kModified;
  std::string out = format_semantic_summary(diff_of({row}));
  // The absent side still gets its arrow line, with number 0 and empty text.
  EXPECT_NE(out.find("  \u2022 L4: gone\n        \u2192 L0: \n"), std::string::npos);
}

TEST(SemanticSummary, TokenPathCountsRowsNotLineCounts) {
  // Only the indentation changed: the token rows show context, though the line counts see a change.
  SemanticFileDiff d = compute_semantic_diff("notes.txt", "  x\n", "    x\n");
  // Confirms that the line counts differ from the row counts; otherwise the +0 below would not
  // show which of them is used.
  ASSERT_EQ(d.additions, 1u);
  EXPECT_EQ(format_semantic_summary(d),
            "=== notes.txt ===\n"
            "Stats: +0 / -0 / ~0  (moves: 0)\n"
            "Engine: token\n"
            "\n"
            "No semantic changes detected.\n");
}

}  // namespace
}  // namespace vornelith::semantic_diff

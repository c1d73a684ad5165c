/*
 * Checks compute_token_diff through its rows, its line counts and its changed ranges inside a
 * line. Rows ignore indentation while the counts do not, so some cases expect context rows beside
 * nonzero additions and deletions. show condenses the rows into one string for comparison with a
 * literal.
 */
#include <gtest/gtest.h>

#include <string>

#include "semantic_diff/token_diff.hpp"

namespace vornelith::semantic_diff {
namespace {

// One row per entry: kind, then old and new line number ("-" when absent).
std::string show(const std::vector<AlignedLinePair>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ' ';
    out += std::string(codec::enum_name(r.kind)) + ":" + (r.old_line ? std::to_string(r.old_line->line_num) : "-") +
           "/" + (r.new_line ? std::to_string(r.new_line->line_num) : "-");
  }
  return out;
}

TEST(TokenDiffTest, RowsAndCounts) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    const char* rows;
    uint32_t additions, deletions;
  };
  // In "final line feed dropped", "x\n" and "x" count as one addition and one deletion yet pair as
  // context. In "one line for two", p pairs with q and r is left over as added, so 2 additions
  // stand against 1 deletion.
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", "context:1/1 context:2/2", 0, 0},
      {"from nothing", "", "a\nb\n", "added:-/1 added:-/2", 2, 0},
      {"to nothing", "a", "", "deleted:1/-", 0, 1},
      {"indentation only", "  x\n", "    x\n", "context:1/1", 1, 1},
      {"final line feed dropped", "x\n", "x", "context:1/1", 1, 1},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "context:1/1 modified:2/2 context:3/3", 1, 1},
      {"one line for two", "p\n", "q\nr\n", "modified:1/1 added:-/2", 2, 1},
      {"a carriage return inside a line", "a\rb\n", "a\rc\n", "modified:1/1", 1, 1},
      {"a line moved far away", "m\n1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\nm\n",
       "deleted:1/- context:2/1 context:3/2 context:4/3 context:5/4 context:6/5 added:-/6", 1, 1},
      // The keys of a replaced stretch are diffed again: re-indented lines inside it are context.
      {"changes around a re-indented line", "a\n  k\nb\n", "A\n    k\nB\n", "modified:1/1 context:2/2 modified:3/3",
       3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticFileDiff d = compute_token_diff("notes.txt", c.old_text, c.new_text);
    EXPECT_EQ(show(d.aligned_lines), c.rows);
    EXPECT_EQ(d.additions, c.additions);
    EXPECT_EQ(d.deletions, c.deletions);
    EXPECT_EQ(d.diff_mode, DiffMode::kToken);
    EXPECT_EQ(d.old_content, c.old_text);
    EXPECT_EQ(d.new_content, c.new_text);
    // The token path yields rows and counts and leaves the structural fields empty.
    EXPECT_TRUE(d.operations.empty() && d.change_ranges.empty() && d.moves.empty());
    EXPECT_TRUE(d.old_scopes.empty() && d.new_scopes.empty());
    EXPECT_FALSE(d.fallback_reason);
    EXPECT_FALSE(d.content_truncated);
  }
}

TEST(TokenDiffTest, LinesCarryTheirOwnTextOffsetsAndWordChanges) {
  SemanticFileDiff d = compute_token_diff("src/app.rs", "let x = 1;\r\n  keep\r\nend", "let y = 1;\r\n    keep\r\nend");
  ASSERT_EQ(d.aligned_lines.size(), 3u);
  const AlignedLinePair& modified = d.aligned_lines[0];
  EXPECT_EQ(modified.kind, RowKind::kModified);
  EXPECT_EQ(modified.old_line, (AlignedLine{1, "let x = 1;", 0}));
  // Ranges are half-open: 4 to 5 covers the single x or y after "let ".
  EXPECT_EQ(modified.inline_changes, (std::vector<InlineChange>{{4, 5, Side::kOld}, {4, 5, Side::kNew}}));
  const AlignedLinePair& reindented = d.aligned_lines[1];
  EXPECT_EQ(reindented.kind, RowKind::kContext);
  EXPECT_EQ(reindented.old_line, (AlignedLine{2, "  keep", 12}));
  EXPECT_EQ(reindented.new_line, (AlignedLine{2, "    keep", 12}));
  EXPECT_TRUE(reindented.inline_changes.empty());
  EXPECT_EQ(d.aligned_lines[2].new_line, (AlignedLine{3, "end", 22}));
  // The re-indented line is counted although its row is context; with the changed first line that
  // makes 2 on each side.
  EXPECT_EQ(d.additions, 2u);
  EXPECT_EQ(d.deletions, 2u);
}

TEST(TokenDiffTest, InvalidUtf8IsDiffedNotRefused) {
  // Two invalid bytes and a space come first, so the changed letter is at offset 3. The lone \xC3
  // is the same on both sides and must pair as context.
  SemanticFileDiff d = compute_token_diff("blob", "\xFF\xFE a\n\xC3\n", "\xFF\xFE b\n\xC3\n");
  EXPECT_EQ(show(d.aligned_lines), "modified:1/1 context:2/2");
  EXPECT_EQ(d.aligned_lines[0].inline_changes, (std::vector<InlineChange>{{3, 4, Side::kOld}, {3, 4, Side::kNew}}));
  // Written out, every text is valid UTF-8 and the offsets count its characters.
  EXPECT_NE(codec::to_json_text(d).find("\"content\":\"\xEF\xBF\xBD\xEF\xBF\xBD b\""), std::string::npos)
      << codec::to_json_text(d);
}

}  // namespace
}  // namespace vornelith::semantic_diff

/*
 * Checks that the rows of a semantic diff pair old and new lines as expected, and exercises two
 * lower-level steps directly: judging a line stable by its covered bytes, and finding the
 * attribute a line belongs to. The row tests go through one helper that computes the diff and
 * checks its line coverage, then pick out rows by new line number. Line numbers in rows start at
 * 1, while LineTable counts lines from 0, so the same line differs by one between the two groups
 * of tests.
 */
#include "semantic_diff/aligned_lines.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "rows_check.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_lines.hpp"
#include "semantic_diff_test_support.hpp"

namespace vornelith::semantic_diff {
namespace {

std::string fixture(const std::string& name) {
  // Binary mode keeps line ends as stored, since the tests compare byte offsets.
  std::ifstream in(std::string(SEMANTIC_DIFF_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects text with bare line feeds: a text that already had CRLF would come out with two carriage
// returns per line.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The semantic diff of two texts, checked to place every line of both in exactly one row.
SemanticFileDiff rows_of(const std::string& path, const std::string& old_text, const std::string& new_text) {
  SemanticFileDiff d = compute_semantic_diff(path, old_text, new_text);
  // EXPECT, because gtest's ASSERT macros need a function returning void; after a failure here the
  // calling test still runs on with the diff.
  EXPECT_EQ(d.diff_mode, DiffMode::kSemantic) << path;
  expect_rows_cover_both_texts(d.aligned_lines, split_content_lines(old_text).size(),
                               split_content_lines(new_text).size());
  return d;
}

// The result refers into d, so the diff must outlive it. Rows with only an old line are passed
// over, and a number no row holds throws, which fails the test.
const AlignedLinePair& row_with_new_line(const SemanticFileDiff& d, uint32_t n) {
  for (const auto& row : d.aligned_lines)
    if (row.new_line && row.new_line->line_num == n) return row;
  throw std::logic_error("no row for new line " + std::to_string(n));
}

TEST(AstAlignedLines, IdenticalTextsAreAllContext) {
  std::string text = fixture("reorder_old.ts");
  SemanticFileDiff d = rows_of("a.ts", text, text);
  for (const auto& row : d.aligned_lines) {
    EXPECT_EQ(row.kind, RowKind::kContext);
    // Stops the test before the next line dereferences a missing side.
    ASSERT_TRUE(row.old_line && row.new_line);
    EXPECT_EQ(row.old_line->line_num, row.new_line->line_num);
  }
  EXPECT_TRUE(d.moves.empty());
}

TEST(AstAlignedLines, EmptyNewTextLeavesOldOnlyRows) {
  std::string old_text = fixture("reorder_old.ts");
  SemanticFileDiff d = rows_of("a.ts", old_text, "");
  ASSERT_EQ(d.aligned_lines.size(), 16u);
  for (const auto& row : d.aligned_lines) {
    ASSERT_TRUE(row.old_line);
    EXPECT_FALSE(row.new_line);
    // A removed blank line counts as context, not as a deletion.
    EXPECT_EQ(row.kind, row.old_line->content.empty() ? RowKind::kContext : RowKind::kDeleted);
  }
}

TEST(AstAlignedLines, ReorderedFunctionIsOneMovedBlock) {
  std::string old_text = fixture("reorder_old.ts"), new_text = fixture("reorder_new.ts");
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    std::string o = crlf ? with_crlf(old_text) : old_text, n = crlf ? with_crlf(new_text) : new_text;
    SemanticFileDiff d = rows_of("src/fns.ts", o, n);
    ASSERT_EQ(d.moves.size(), 1u);
    EXPECT_EQ(d.moves[0], (MoveInfo{0, 210, 13, 16, 3, 6, "export_statement moved"}));
    std::vector<uint32_t> new_offsets = compute_line_byte_offsets(n);
    for (const auto& row : d.aligned_lines) {
      if (row.old_line) {
        EXPECT_FALSE(row.old_line->content.ends_with('\r'));
      }
      if (row.new_line) {
        EXPECT_FALSE(row.new_line->content.ends_with('\r'));
        EXPECT_EQ(row.new_line->byte_offset, new_offsets[row.new_line->line_num - 1]);
      }
    }
    // The changed signature: exactly the new parameter's two leaves, on the new side.
    const AlignedLinePair& beta = row_with_new_line(d, 13);
    EXPECT_EQ(beta.kind, RowKind::kModified);
    // Two ranges rather than one from 32 to 46: the text between the two leaves stays unmarked.
    EXPECT_EQ(beta.inline_changes, (std::vector<InlineChange>{{32, 38, Side::kNew}, {41, 46, Side::kNew}}));
  }
}

TEST(AstAlignedLines, RelocatedDeclarationsAreReordered) {
  // A one-line declaration moved and changed: its name pairs its lines across the spine.
  SemanticFileDiff consts = rows_of("src/c.ts", fixture("consts_old.ts"), fixture("consts_new.ts"));
  ASSERT_EQ(consts.moves.size(), 1u);
  EXPECT_EQ(consts.moves[0], (MoveInfo{0, 210, 3, 3, 1, 1, "Reordered: gamma"}));
  EXPECT_EQ(row_with_new_line(consts, 1).move_id, 0u);

  // A boolean attribute re-indented elsewhere pairs by its attribute name; its line declares
  // nothing by name.
  SemanticFileDiff attrs = rows_of("src/v.tsx", fixture("attrs_old.tsx"), fixture("attrs_new.tsx"));
  ASSERT_EQ(attrs.moves.size(), 1u);
  // With no declared name to show, the description is the general one, unlike the named form
  // expected for gamma.
  EXPECT_EQ(attrs.moves[0].description, "Reordered declaration");
}

TEST(AstAlignedLines, ReindentedLinesAreContent) {
  SemanticFileDiff d = rows_of("src/run.ts", fixture("reindent_old.ts"), fixture("reindent_new.ts"));
  for (uint32_t n : {3u, 4u, 5u}) {
    const AlignedLinePair& row = row_with_new_line(d, n);
    ASSERT_TRUE(row.old_line);
    EXPECT_EQ(row.old_line->line_num, n - 1);
    // Lines that differ only in indentation are neither context, which identical lines get, nor
    // modified, and carry no inline marks.
    EXPECT_EQ(row.kind, RowKind::kContent);
    EXPECT_TRUE(row.inline_changes.empty());
  }
  EXPECT_EQ(row_with_new_line(d, 2).kind, RowKind::kAdded);
}

TEST(AstAlignedLines, ClassListsMarkOnlyTheClassesThatChanged) {
  SemanticFileDiff d = rows_of("page.html", fixture("classes_old.html"), fixture("classes_new.html"));
  // One class added: only it is marked.
  const AlignedLinePair& added = row_with_new_line(d, 1);
  EXPECT_EQ(added.kind, RowKind::kModified);
  EXPECT_EQ(added.inline_changes, (std::vector<InlineChange>{{24, 29, Side::kNew}}));
  // Classes reordered (and spaced differently): nothing visible changed.
  const AlignedLinePair& reordered = row_with_new_line(d, 2);
  EXPECT_EQ(reordered.kind, RowKind::kContent);
  EXPECT_TRUE(reordered.inline_changes.empty());
  // A value over two lines: the added class reaches the row of the line holding it.
  const AlignedLinePair& second_line = row_with_new_line(d, 4);
  EXPECT_EQ(second_line.kind, RowKind::kModified);
  EXPECT_EQ(second_line.inline_changes, (std::vector<InlineChange>{{18, 22, Side::kNew}}));
}

TEST(StableLinesByCoverage, FortyPercentOfTheTrimmedText) {
  // Line 0: 5 bytes, 2 covered (40%); line 1: 100 bytes, 39 covered; line 2: 100 bytes, 40
  // covered; line 3: indented "ab" covered with its indentation (ratio above 1); line 4 blank.
  std::string text = "abcde\n" + std::string(100, 'x') + "\n" + std::string(100, 'y') + "\n    ab\n   \n";
  LineTable lines(text);
  uint32_t l1 = lines.start(1), l2 = lines.start(2), l3 = lines.start(3), l4 = lines.start(4);
  std::vector<Span> stable = {{0, 1}, {3, 4}, {l1, l1 + 39}, {l2 + 10, l2 + 30}, {l2 + 50, l2 + 70},
                              {l3, l3 + 6}, {l4, l4 + 3}};
  // Exactly 40% is enough, 39% is not. The blank line is unstable although its three spaces are
  // covered, since nothing is left of it after trimming. The newline that ends the text adds no
  // sixth entry.
  EXPECT_EQ(stable_lines_by_coverage(lines, stable), (std::vector<bool>{true, false, true, true, false}));
}

TEST(JsxAttributeName, FirstNonBlankCharacterOfTheLine) {
  std::string text =
      "const v = (\n"
      "  <Button\n"
      "    size=\"small\"\n"
      "    label={`a\n"
      "      b`}\n"
      "  \n"
      "  />\n"
      ");\n";
  Parsed p = parse_text("tsx", text);
  LineTable lines(text);
  // The first character that is not blank here opens the element's tag, which belongs to no
  // attribute.
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, lines.start(1)), std::nullopt);
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, lines.start(2)), "size");
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, lines.start(3)), "label");
  // The continuation line of a multi-line value still belongs to its attribute.
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, lines.start(4)), "label");
  // This line holds two spaces only, so it has no character to look up.
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, lines.start(5)), std::nullopt);
  // An offset equal to the text's size, one past its last byte, is accepted input and yields no
  // name.
  EXPECT_EQ(jsx_attr_name_on_line(p.tree(), text, static_cast<uint32_t>(text.size())), std::nullopt);

  std::string html = "<input\n  type=\"text\"\n>\n";
  Parsed h = parse_text("html", html);
  // The same lookup must also work on a tree parsed as HTML, where the attribute value is a plain
  // quoted string.
  EXPECT_EQ(jsx_attr_name_on_line(h.tree(), html, LineTable(html).start(1)), "type");
}

}  // namespace
}  // namespace vornelith::semantic_diff

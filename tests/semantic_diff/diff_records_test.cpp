/*
 * Pins the JSON form of the diff records byte for byte, so a renamed key, a changed key order or
 * another treatment of absent values makes a test fail. A filled record and a mostly empty one are
 * written out, compared with golden text, then read back and compared as records. Two smaller
 * checks cover the record of a unified diff and the sequence of hues given to moves.
 */
#include <gtest/gtest.h>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {
namespace {

// The values exercise the fields and are not a real diff of the two contents: the second row, for
// example, holds a line x that old_content lacks.
SemanticFileDiff semantic_sample() {
  SemanticFileDiff d;
  d.path = "src/lib.rs";
  d.old_content = "fn a() {}\n";
  d.new_content = "fn b() {}\n";
  // The first two ranges name each other by index, 1 and 0, as the two sides of one update. The
  // insert has no counterpart, so its link is written as null.
  d.change_ranges = {{Side::kOld, 3, 4, ChangeKind::kUpdate, 1},
                     {Side::kNew, 3, 4, ChangeKind::kUpdate, 0},
                     {Side::kNew, 9, 10, ChangeKind::kInsert, std::nullopt}};
  d.operations = {{OperationKind::kRename, "identifier 'a' changed to 'b'", ByteRange{3, 4}, ByteRange{3, 4}},
                  {OperationKind::kInsert, "x added: 'y'", std::nullopt, ByteRange{9, 10}}};
  // The first row has no move number and its JSON leaves the key out. The second has number 0,
  // which is written, so zero and absent stay distinct.
  d.aligned_lines = {
      {AlignedLine{1, "fn a() {}", 0}, AlignedLine{1, "fn b() {}", 0}, RowKind::kModified,
       {{3, 4, Side::kOld}, {3, 4, Side::kNew}}, std::nullopt},
      {AlignedLine{2, "x", 10}, std::nullopt, RowKind::kDeleted, {}, 0},
  };
  d.additions = 1;
  d.deletions = 1;
  d.moves = {{0, move_hue(0), 2, 2, 3, 3, "Code moved"}};
  d.old_scopes = {"a", std::nullopt};
  d.new_scopes = {std::nullopt};
  return d;
}

TEST(DiffRecordsTest, SemanticDiffGoldenJson) {
  const SemanticFileDiff d = semantic_sample();
  const std::string golden =
      R"({"path":"src/lib.rs","old_content":"fn a() {}\n","new_content":"fn b() {}\n","content_truncated":false,)"
      R"("change_ranges":[{"side":"old","start_byte":3,"end_byte":4,"kind":"update","linked_range_idx":1},)"
      R"({"side":"new","start_byte":3,"end_byte":4,"kind":"update","linked_range_idx":0},)"
      R"({"side":"new","start_byte":9,"end_byte":10,"kind":"insert","linked_range_idx":null}],)"
      R"("operations":[{"kind":"rename","description":"identifier 'a' changed to 'b'","old_range":[3,4],"new_range":[3,4]},)"
      R"({"kind":"insert","description":"x added: 'y'","old_range":null,"new_range":[9,10]}],)"
      R"("aligned_lines":[{"old_line":{"line_num":1,"content":"fn a() {}","byte_offset":0},)"
      R"("new_line":{"line_num":1,"content":"fn b() {}","byte_offset":0},"kind":"modified",)"
      R"("inline_changes":[{"start":3,"end":4,"side":"old"},{"start":3,"end":4,"side":"new"}]},)"
      R"({"old_line":{"line_num":2,"content":"x","byte_offset":10},"new_line":null,"kind":"deleted",)"
      R"("inline_changes":[],"move_id":0}],)"
      R"("additions":1,"deletions":1,"diff_mode":"semantic",)"
      R"("moves":[{"move_id":0,"hue":210,"old_line_start":2,"old_line_end":2,"new_line_start":3,"new_line_end":3,)"
      R"("description":"Code moved"}],"old_scopes":["a",null],"new_scopes":[null]})";
  EXPECT_EQ(codec::to_json_text(d), golden);
  // Writing directly and going through an encoded value must give the same bytes.
  EXPECT_EQ(codec::dump(codec::encode(d)), golden);
  EXPECT_EQ(codec::from_json_text<SemanticFileDiff>(golden), d);
}

TEST(DiffRecordsTest, TokenDiffCarriesItsFallbackReasonLast) {
  // Fields left unset here pin their defaults: lists are written as [] and counts as 0, not left
  // out.
  SemanticFileDiff d;
  d.path = "notes.txt";
  d.diff_mode = DiffMode::kToken;
  d.content_truncated = true;
  d.fallback_reason = "unsupported_lang:txt";
  const std::string golden =
      R"({"path":"notes.txt","old_content":"","new_content":"","content_truncated":true,"change_ranges":[],)"
      R"("operations":[],"aligned_lines":[],"additions":0,"deletions":0,"diff_mode":"token","moves":[],)"
      R"("old_scopes":[],"new_scopes":[],"fallback_reason":"unsupported_lang:txt"})";
  EXPECT_EQ(codec::to_json_text(d), golden);
  EXPECT_EQ(codec::from_json_text<SemanticFileDiff>(golden), d);
}

TEST(DiffRecordsTest, UnifiedDiffAndHues) {
  EXPECT_EQ(codec::to_json_text(UnifiedFileDiff{"a.txt", "--- a/a.txt\n", 2, 0}),
            R"({"path":"a.txt","diff":"--- a/a.txt\n","additions":2,"deletions":0})");
  // Eight hues are given out before the sequence repeats, so move 8 gets 210 again and move 9 gets
  // 30.
  const uint16_t hues[] = {210, 30, 150, 330, 90, 270, 60, 180, 210, 30};
  for (uint32_t n = 0; n < std::size(hues); ++n) EXPECT_EQ(move_hue(n), hues[n]) << n;
}

}  // namespace
}  // namespace vornelith::semantic_diff

/*
 * Pins down how text is cut into lines and what counts as white space, one literal case at a time.
 * The three splitters differ in whether the terminator stays in the line and in whether a lone
 * carriage return ends one. Trimming is checked with multi-byte characters and with bytes that are
 * not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {
namespace {

using Lines = std::vector<std::string_view>;

TEST(TextLinesTest, LineSplittingRules) {
  struct Case {
    std::string text;
    Lines content, keeping_lf, keeping_terminators;
  };
  // In "a\rb\n\n" the lone carriage return splits the text for the last column alone.
  // split_content_lines drops a line feed with at most one carriage return before it, so "x\r\r\n"
  // leaves "x\r", and a carriage return with no line feed after it stays.
  const Case cases[] = {
      {"", {}, {}, {}},
      {"a", {"a"}, {"a"}, {"a"}},
      {"a\nb\n", {"a", "b"}, {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}, {"a\r\n", "b"}},
      {"a\rb\n\n", {"a\rb", ""}, {"a\rb\n", "\n"}, {"a\r", "b\n", "\n"}},
      {"\r", {"\r"}, {"\r"}, {"\r"}},
      {"x\r\r\n", {"x\r"}, {"x\r\r\n"}, {"x\r", "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_content_lines(c.text), c.content);
    EXPECT_EQ(split_lines_keeping_lf(c.text), c.keeping_lf);
    EXPECT_EQ(split_lines_keeping_terminators(c.text), c.keeping_terminators);
  }
}

TEST(TextLinesTest, LineByteOffsets) {
  // The final line feed gets an offset after it too: 4 is the end of the text, where no content
  // line starts.
  EXPECT_EQ(compute_line_byte_offsets("a\nb\n"), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(compute_line_byte_offsets("a"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(compute_line_byte_offsets(""), (std::vector<uint32_t>{0}));
  EXPECT_EQ(compute_line_byte_offsets("a\r\nb"), (std::vector<uint32_t>{0, 3}));
}

TEST(TextLinesTest, UnicodeWhiteSpace) {
  // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width space) and U+FEFF are not.
  EXPECT_EQ(trim_leading_white_space("\t \xC2\xA0\xE2\x80\x83\xE3\x80\x80x y "), "x y ");
  EXPECT_EQ(trim_leading_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_leading_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(trim_white_space(" \x0B x \x85\xC2\x85"), "x \x85");  // a lone 0x85 byte is invalid, not U+0085
  EXPECT_EQ(trim_white_space(" \t "), "");
  // Trailing white space of either kind after characters of either kind, and invalid bytes.
  const std::pair<std::string_view, std::string_view> trims[] = {
      {"x\xC2\xA0 \t", "x"},           {"x\xE2\x80\x83", "x"},  {"x \xE2", "x \xE2"},
      {"\xC2\xA0", ""},                 {"a\xC2 ", "a\xC2"},      {"\xC3\xA9 \r", "\xC3\xA9"},
      {" \xE3\x80\x80" "a\xE3\x80\x80 ", "a"}, {"a\x85 ", "a\x85"},     {"\t\xE2\x80\x8B\t", "\xE2\x80\x8B"},
  };
  for (const auto& [text, trimmed] : trims) EXPECT_EQ(trim_white_space(text), trimmed) << text;
  // 2 + 1 + 3 bytes make up three white-space characters; the cut-off \xE2 ends the run and is not
  // counted.
  Indentation ind = leading_white_space("\xC2\xA0 \xE2\x80\x80\xE2");  // truncated sequence at the end
  EXPECT_EQ(ind.bytes, 6u);
  EXPECT_EQ(ind.chars, 3u);
}

}  // namespace
}  // namespace vornelith::semantic_diff

#pragma once
// Lines, line offsets and white space of the texts the diff compares. Texts are UTF-8 from users'
// files and may be invalid: characters are read as utf8::char_at reads them, never past the end.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vornelith::semantic_diff {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The leading run of white space of a text: its length in bytes and in characters.
struct Indentation {
  size_t bytes = 0;
  size_t chars = 0;
};
Indentation leading_white_space(std::string_view text);
// The text without its leading white space.
std::string_view trim_leading_white_space(std::string_view text);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The byte offset at which each line begins, splitting at every line feed: a text ending in a
// line feed has a last, empty line at its length, and the empty text one line at 0.
std::vector<uint32_t> compute_line_byte_offsets(std::string_view text);

// The lines as rows show them: split at each line feed, a carriage return just before it dropped
// (one elsewhere stays); text after the last line feed is a line only when not empty, so the
// empty text has no lines.
std::vector<std::string_view> split_content_lines(std::string_view text);

// Lines with their line feeds; a carriage return belongs to its line. A last line without a line
// feed is a line too.
std::vector<std::string_view> split_lines_keeping_lf(std::string_view text);

// Lines with their terminators, where a line feed, a carriage return and line feed, or a carriage
// return alone each end a line. A last line without a terminator is a line too.
std::vector<std::string_view> split_lines_keeping_terminators(std::string_view text);

// Offsets and counts in records are 32-bit; larger values count as the largest one.
constexpr uint32_t clamp_u32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

}  // namespace vornelith::semantic_diff

#pragma once
// UTF-8 validity and lossy decoding (invalid sequences become U+FFFD, as most tools show them).

#include <cstddef>
#include <string>
#include <string_view>

namespace vornelith::utf8 {

bool is_valid(std::string_view bytes);
// Replaces every maximal invalid subsequence with U+FFFD.
std::string to_valid(std::string_view bytes);

// The character that starts at byte i (< bytes.size()) of text that may be invalid, read as
// to_valid reads it: an invalid sequence is one U+FFFD of its length in bytes. Counting
// characters this way agrees with the text a record writes out.
struct Char {
  char32_t code_point;
  size_t length;
};
Char char_at(std::string_view bytes, size_t i);
// The number of characters of bytes, counted as char_at steps through them.
size_t char_count(std::string_view bytes);
// Unicode lower-casing (full case mapping, root locale); invalid input is made valid first.
// Lives in vornelith_common (ICU); the two above are in vornelith_utf8, which needs nothing.
std::string to_lower(std::string_view text);
// Letters and numbers (any script) kept, ASCII upper case lowered, every run of other characters
// (and invalid bytes) one "-" between kept ones, none at the ends. Characters in `also_keep`
// (ASCII) count as kept too. Also in vornelith_common.
std::string slugify(std::string_view text, std::string_view also_keep = {});

}  // namespace vornelith::utf8

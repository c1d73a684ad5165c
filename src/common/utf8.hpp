#pragma once
// UTF-8 validity and lossy decoding (invalid sequences become U+FFFD, as most tools show them).

#include <string>
#include <string_view>

namespace vornelith::utf8 {

bool is_valid(std::string_view bytes);
// Replaces every maximal invalid subsequence with U+FFFD.
std::string to_valid(std::string_view bytes);
// Unicode lower-casing (full case mapping, root locale); invalid input is made valid first.
// Lives in vornelith_common (ICU); the two above are in vornelith_utf8, which needs nothing.
std::string to_lower(std::string_view text);
// Letters and numbers (any script) kept, ASCII upper case lowered, every run of other characters
// (and invalid bytes) one "-" between kept ones, none at the ends. Characters in `also_keep`
// (ASCII) count as kept too. Also in vornelith_common.
std::string slugify(std::string_view text, std::string_view also_keep = {});

}  // namespace vornelith::utf8

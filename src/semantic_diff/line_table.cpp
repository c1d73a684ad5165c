/*
 * Cuts a text into lines once and answers position queries from the stored vectors, which hold
 * views, so the text must outlive the table.
 */
#include "semantic_diff/line_table.hpp"

#include <algorithm>

#include "semantic_diff/declarations.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

LineTable::LineTable(std::string_view text)
    : lines_(split_content_lines(text)), starts_(compute_line_byte_offsets(text)) {
  trimmed_.reserve(lines_.size());
  names_.reserve(lines_.size());
  for (std::string_view l : lines_) {
    trimmed_.push_back(trim_white_space(l));
    names_.push_back(extract_decl_name(l));
  }
}

uint32_t LineTable::end(size_t i) const {
  if (i + 1 < starts_.size()) return starts_[i + 1] == 0 ? 0 : starts_[i + 1] - 1;
  return start(i) + clamp_u32(line(i).size());
}

std::pair<uint32_t, uint32_t> LineTable::trimmed_span(size_t i) const {
  std::string_view l = line(i);
  std::string_view rest = trim_leading_white_space(l);
  uint32_t leading = clamp_u32(l.size() - rest.size());
  // White space at the end of the line; a blank line is white space at both ends.
  uint32_t trailing = rest.empty() ? clamp_u32(l.size()) : clamp_u32(rest.size() - trimmed(i).size());
  uint32_t e = end(i);
  // A blank line gives a reversed pair: three spaces from 10 to 13 yield {13, 10}.
  return {start(i) + leading, e >= trailing ? e - trailing : 0};
}

// Needs ascending starts. After a final line feed the result can equal size().
size_t LineTable::line_of(uint32_t byte) const {
  size_t count = std::upper_bound(starts_.begin(), starts_.end(), byte) - starts_.begin();
  return count == 0 ? 0 : count - 1;
}

}  // namespace vornelith::semantic_diff

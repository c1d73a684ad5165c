#pragma once
// The lines of one side of a syntax-tree diff with their byte positions, trimmed texts, declared
// names and the line of any byte: what the row alignment and its emission look lines up in.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vornelith::semantic_diff {

class LineTable {
 public:
  explicit LineTable(std::string_view text);

  // Lines split at line feeds, without a carriage return before the line feed; a final line feed
  // starts no further line, and an empty text has none.
  size_t size() const { return lines_.size(); }
  std::string_view line(size_t i) const { return i < lines_.size() ? lines_[i] : std::string_view(); }
  // Start of line i, 0 past the table.
  uint32_t start(size_t i) const { return i < starts_.size() ? starts_[i] : 0; }
  // Position of the line's line feed, or its start plus its length for the last line.
  uint32_t end(size_t i) const;
  std::string_view trimmed(size_t i) const { return i < trimmed_.size() ? trimmed_[i] : std::string_view(); }
  // A line outside the table reads as blank.
  bool blank(size_t i) const { return trimmed(i).empty(); }
  // extract_decl_name of the line; none outside the table.
  std::optional<std::string_view> decl_name(size_t i) const { return i < names_.size() ? names_[i] : std::nullopt; }
  // [start + leading white space, end - trailing white space).
  std::pair<uint32_t, uint32_t> trimmed_span(size_t i) const;
  // Index of the last line start at or before `byte` (0 before the first).
  size_t line_of(uint32_t byte) const;
  const std::vector<uint32_t>& starts() const { return starts_; }

 private:
  std::vector<std::string_view> lines_;
  std::vector<uint32_t> starts_;  // compute_line_byte_offsets: one more than lines_ after a final line feed
  std::vector<std::string_view> trimmed_;
  std::vector<std::optional<std::string_view>> names_;
};

}  // namespace vornelith::semantic_diff

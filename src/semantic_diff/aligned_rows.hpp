#pragma once
// Row emission of the syntax-tree diff: walks both texts top to bottom and writes one row per line
// or pair of lines. Spine pairs share a row; the lines between and after them are placed by rules
// on blankness, stability, declaration names and relocated declarations.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/line_table.hpp"
#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

struct RowEmissionInput {
  const LineTable& old_lines;
  const LineTable& new_lines;
  const std::vector<bool>& old_stable;  // one flag per line; missing entries read as not stable
  const std::vector<bool>& new_stable;
  // Strictly ascending on both sides.
  const std::vector<std::pair<uint32_t, uint32_t>>& spine;
  // Pairs of one declaration's header line found at another place (old index, new index).
  const std::vector<std::pair<uint32_t, uint32_t>>& relocated;
  std::string_view old_text;
  std::string_view new_text;
  const TSTree* old_tree;
  const TSTree* new_tree;
};

// Every line of both texts in exactly one row, in text order on each side. Rows carry no inline
// changes and no move yet.
std::vector<AlignedLinePair> emit_aligned_rows(const RowEmissionInput& in);

}  // namespace vornelith::semantic_diff

#pragma once
// The last word on the rows of a syntax-tree diff: inline changes from the changed leaves on each
// modified row (class tokens alone for class lists), whitespace-only rows as "content", rows
// assigned to moved blocks and relocated declarations, and the move records.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/diff_records.hpp"
#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/node_spans.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace vornelith::semantic_diff {

// A block of code that moved, by byte ranges [start, end) on both sides.
struct MovedBlock {
  uint32_t old_start = 0;
  uint32_t old_end = 0;
  uint32_t new_start = 0;
  uint32_t new_end = 0;
  bool operator==(const MovedBlock&) const = default;
};

struct RefinementInput {
  std::string_view old_text;
  std::string_view new_text;
  const MatchTree& old_tree;
  const MatchTree& new_tree;
  const NodeSpans& old_spans;
  const NodeSpans& new_spans;
  const Matching& matching;
  const TSTree* old_ts;
  const TSTree* new_ts;
  // (old line index, new line index) from 0.
  const std::vector<std::pair<uint32_t, uint32_t>>& relocated;
  const std::vector<MovedBlock>& moved_blocks;
  const std::vector<DiffOperation>& operations;
};

// Refines `rows` in place and returns the moves: one per moved block that reaches an old line,
// numbered from 0 in block order, then one per relocated declaration.
std::vector<MoveInfo> refine_ast_rows(const RefinementInput& in, std::vector<AlignedLinePair>& rows);

}  // namespace vornelith::semantic_diff

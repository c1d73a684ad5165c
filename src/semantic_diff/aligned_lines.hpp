#pragma once
// Side-by-side rows of a syntax-tree diff, laid out from the matched trees rather than from a
// text diff: lines mostly covered by unchanged subtrees are stable; old and new lines are paired
// by identical text, unique declaration and attribute names, node anchors and re-indented text;
// the longest rising subset of the pairs is the spine the rows follow, and name pairs that cross
// it are reported as relocated declarations.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/diff_records.hpp"
#include "semantic_diff/line_table.hpp"
#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/node_spans.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace vornelith::semantic_diff {

struct AlignedLines {
  // Every line of both texts in exactly one row; no inline changes and no moves yet.
  std::vector<AlignedLinePair> rows;
  // (old line index, new line index) from 0, ascending by old index.
  std::vector<std::pair<uint32_t, uint32_t>> relocated;
};

// The trees are the match trees of the two parses and their node ranges.
struct AlignedLinesInput {
  std::string_view old_text;
  std::string_view new_text;
  const Matching& matching;
  const MatchTree& old_tree;
  const MatchTree& new_tree;
  const NodeSpans& old_spans;
  const NodeSpans& new_spans;
  const TSTree* old_ts;
  const TSTree* new_ts;
  // The texts' line tables when the caller has them already; built here otherwise.
  const LineTable* old_lines = nullptr;
  const LineTable* new_lines = nullptr;
};

AlignedLines build_ast_aligned_lines(const AlignedLinesInput& in);

// Whether each line is at least 40% covered, over the byte length of its trimmed text, by the
// given ranges (the roots of unchanged subtrees); blank lines never are. The first judgement on a
// line's stability, before the refinements that look at matched and removed nodes.
std::vector<bool> stable_lines_by_coverage(const LineTable& lines, const std::vector<Span>& stable_ranges);

// The name of the attribute (HTML "attribute" or "jsx_attribute") that the first non-blank
// character of the line starting at `line_start` belongs to, as a slice of `text`.
std::optional<std::string_view> jsx_attr_name_on_line(const TSTree* tree, std::string_view text, uint32_t line_start);

}  // namespace vornelith::semantic_diff

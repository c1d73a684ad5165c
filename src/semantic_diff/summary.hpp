#pragma once
// A short plain-text report of one file's semantic diff, for agents and logs.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// Runs of rows of `kind` with a line on `side` whose line numbers rise by one from row to row,
// as (first, last) line numbers, in row order.
std::vector<std::pair<uint32_t, uint32_t>> group_contiguous(const std::vector<AlignedLinePair>& rows,
                                                            RowKind kind, Side side);

// Header, row counts, engine, then moves, modified lines (first 50), added and deleted blocks
// (first 30 each); "No semantic changes detected." when there is none of those. Ends in a line feed.
std::string format_semantic_summary(const SemanticFileDiff& diff);

}  // namespace vornelith::semantic_diff

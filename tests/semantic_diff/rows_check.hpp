#pragma once
// The invariant of every row list: each line of both texts in exactly one row, in text order.

#include <vector>

#include <gtest/gtest.h>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

inline void expect_rows_cover_both_texts(const std::vector<AlignedLinePair>& rows, size_t old_lines,
                                         size_t new_lines) {
  uint32_t next_old = 1, next_new = 1;
  for (const AlignedLinePair& row : rows) {
    EXPECT_TRUE(row.old_line || row.new_line);
    if (row.old_line) {
      EXPECT_EQ(row.old_line->line_num, next_old++);
    }
    if (row.new_line) {
      EXPECT_EQ(row.new_line->line_num, next_new++);
    }
  }
  EXPECT_EQ(next_old - 1, old_lines);
  EXPECT_EQ(next_new - 1, new_lines);
}

}  // namespace vornelith::semantic_diff

#pragma once
// The plain unified text diff of one file, as the workspace and checkpoint file diffs show it.

#include <cstdint>
#include <string_view>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// Lines keep their line feed (a carriage return before it belongs to the line) and are diffed by
// Myers; hunks carry context_lines of context on each side and join when at most twice that many
// unchanged lines lie between two changes. Equal texts give an empty diff (no header). Never fails.
UnifiedFileDiff compute_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                     uint32_t context_lines);

}  // namespace vornelith::semantic_diff

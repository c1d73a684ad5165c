#pragma once
// Our own reader and applier of one file's unified diff, in the form the workspace capture writes
// (environment::workspace::unified_diff: optional "--- a/…" and "+++ b/…" lines, then hunks with
// context, "\ No newline at end of file" markers). Context and removed lines must match exactly;
// a hunk may be found away from the line its header names (nearest position first, the earlier of
// two equally near), never by dropping context lines. Pure: texts in, text out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::semantic_merge {

struct PatchHunk {
  uint32_t old_start = 0;  // as the header writes it: 1-based, or the line before for an empty side
  uint32_t old_count = 0;
  uint32_t new_start = 0;
  uint32_t new_count = 0;
  // The old side's lines (context and removed) and the new side's (context and added), each with
  // its line feed unless a marker said the line ends the file without one.
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
};

struct UnifiedPatch {
  std::vector<PatchHunk> hunks;  // in file order, not overlapping
};

// None when the text is not one file's unified diff: anything but the header pair before the
// first hunk, a malformed hunk header, a hunk whose lines disagree with its counts, a stray line
// between hunks, a marker with no line before it or before another line of its side, or hunks
// out of order. An empty text is a diff without hunks.
std::optional<UnifiedPatch> parse_unified_patch(std::string_view text);

// `current` with every hunk applied, or none when a hunk's old lines are found nowhere at or
// after the end of the previous hunk's. A hunk with no old lines has nothing to search by and
// applies only where its header says; a hunk whose new side ends the file without a line feed
// must end the file.
std::optional<std::string> apply_unified_patch(const UnifiedPatch& patch, std::string_view current);

}  // namespace vornelith::semantic_merge

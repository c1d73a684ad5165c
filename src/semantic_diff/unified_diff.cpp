#include "semantic_diff/unified_diff.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "semantic_diff/sequence_diff.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

// "n" for a one-line range, else "start,count"; an empty range starts at the line before it.
std::string hunk_range(size_t start, size_t count) {
  if (count == 1) return std::to_string(start + 1);
  return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

UnifiedFileDiff compute_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                     uint32_t context_lines) {
  UnifiedFileDiff out;
  out.path = std::string(path);
  const auto old_lines = split_lines_keeping_lf(old_text);
  const auto new_lines = split_lines_keeping_lf(new_text);
  std::vector<DiffRun> runs = myers_diff(old_lines, new_lines);

  size_t additions = 0, deletions = 0;
  for (const auto& run : runs) {
    if (run.tag == DiffTag::kEqual) continue;
    deletions += run.old_len();
    additions += run.new_len();
  }
  out.additions = clamp_u32(additions);
  out.deletions = clamp_u32(deletions);
  if (additions == 0 && deletions == 0) return out;

  // Cut the unchanged stretches: context_lines at either end of the file, and a stretch between
  // two changes longer than twice that splits into the end of one hunk and the start of the next.
  const size_t n = context_lines;
  std::vector<std::vector<DiffRun>> hunks(1);
  for (size_t k = 0; k < runs.size(); ++k) {
    DiffRun run = runs[k];
    if (run.tag != DiffTag::kEqual) {
      hunks.back().push_back(run);
      continue;
    }
    const bool first = k == 0, last = k + 1 == runs.size();
    const size_t len = run.old_len();
    if (!first && !last && len <= 2 * n) {
      hunks.back().push_back(run);
      continue;
    }
    if (!first) {  // the end of the hunk before
      size_t keep = std::min(len, n);
      hunks.back().push_back({DiffTag::kEqual, run.old_start, run.old_start + keep, run.new_start,
                              run.new_start + keep});
    }
    if (!last) {  // the start of the next hunk
      if (!hunks.back().empty()) hunks.emplace_back();
      size_t keep = std::min(len, n);
      hunks.back().push_back({DiffTag::kEqual, run.old_end - keep, run.old_end, run.new_end - keep, run.new_end});
    }
  }

  std::string& text = out.diff;
  text += fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  for (const auto& hunk : hunks) {
    const size_t old_start = hunk.front().old_start, new_start = hunk.front().new_start;
    const size_t old_count = hunk.back().old_end - old_start, new_count = hunk.back().new_end - new_start;
    text += fmt::format("@@ -{} +{} @@\n", hunk_range(old_start, old_count), hunk_range(new_start, new_count));
    for (const auto& run : hunk) {
      if (run.tag == DiffTag::kEqual) {
        for (size_t i = run.old_start; i < run.old_end; ++i) append_line(text, ' ', old_lines[i]);
        continue;
      }
      for (size_t i = run.old_start; i < run.old_end; ++i) append_line(text, '-', old_lines[i]);
      for (size_t j = run.new_start; j < run.new_end; ++j) append_line(text, '+', new_lines[j]);
    }
  }
  return out;
}

}  // namespace vornelith::semantic_diff

#include "semantic_diff/summary.hpp"

#include <fmt/format.h>

#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

constexpr size_t kMaxModified = 50;
constexpr size_t kMaxBlocks = 30;
constexpr size_t kMaxTextBytes = 77;

// Trimmed line text, cut to at most 77 bytes on a character boundary with an ellipsis after it.
std::string shown_text(const std::optional<AlignedLine>& line) {
  if (!line) return {};
  std::string_view t = trim_white_space(line->content);
  if (t.size() <= kMaxTextBytes) return std::string(t);
  size_t cut = kMaxTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "\u2026";
}

uint32_t line_num(const std::optional<AlignedLine>& line) { return line ? line->line_num : 0; }

void write_blocks(std::string& out, const std::vector<std::pair<uint32_t, uint32_t>>& groups,
                  std::string_view heading, std::string_view side, std::string_view noun) {
  if (groups.empty()) return;
  out += heading;
  out += "\n";
  for (size_t i = 0; i < groups.size() && i < kMaxBlocks; ++i)
    out += fmt::format("  \u2022 {} L{}-{}\n", side, groups[i].first, groups[i].second);
  if (groups.size() > kMaxBlocks) out += fmt::format("  ... and {} more {}\n", groups.size() - kMaxBlocks, noun);
  out += "\n";
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> group_contiguous(const std::vector<AlignedLinePair>& rows,
                                                            RowKind kind, Side side) {
  std::vector<std::pair<uint32_t, uint32_t>> groups;
  bool open = false;
  for (const AlignedLinePair& row : rows) {
    const std::optional<AlignedLine>& line = side == Side::kOld ? row.old_line : row.new_line;
    if (row.kind != kind || !line) {
      open = false;
      continue;
    }
    uint32_t n = line->line_num;
    if (open && n == groups.back().second + 1) {
      groups.back().second = n;
    } else {
      groups.emplace_back(n, n);
      open = true;
    }
  }
  return groups;
}

std::string format_semantic_summary(const SemanticFileDiff& diff) {
  size_t added = 0, deleted = 0, modified = 0;
  for (const AlignedLinePair& row : diff.aligned_lines) {
    if (row.kind == RowKind::kAdded) ++added;
    else if (row.kind == RowKind::kDeleted) ++deleted;
    else if (row.kind == RowKind::kModified) ++modified;
  }
  std::string out = fmt::format("=== {} ===\n", diff.path);
  out += fmt::format("Stats: +{} / -{} / ~{}  (moves: {})\n", added, deleted, modified, diff.moves.size());
  out += fmt::format("Engine: {}\n\n", codec::enum_name(diff.diff_mode));

  if (!diff.moves.empty()) {
    out += "Moves (block relocated with matching content):\n";
    for (const MoveInfo& m : diff.moves)
      out += fmt::format("  \u2022 old L{}-{} \u2192 new L{}-{}: {}\n", m.old_line_start, m.old_line_end,
                         m.new_line_start, m.new_line_end, m.description);
    out += "\n";
  }

  if (modified > 0) {
    out += "Modifications (content changed within a matched element):\n";
    size_t shown = 0;
    for (const AlignedLinePair& row : diff.aligned_lines) {
      if (row.kind != RowKind::kModified) continue;
      if (shown == kMaxModified) break;
      ++shown;
      out += fmt::format("  \u2022 L{}: {}\n", line_num(row.old_line), shown_text(row.old_line));
      out += fmt::format("        \u2192 L{}: {}\n", line_num(row.new_line), shown_text(row.new_line));
    }
    if (modified > kMaxModified) out += fmt::format("  ... and {} more modifications\n", modified - kMaxModified);
    out += "\n";
  }

  auto added_groups = group_contiguous(diff.aligned_lines, RowKind::kAdded, Side::kNew);
  auto deleted_groups = group_contiguous(diff.aligned_lines, RowKind::kDeleted, Side::kOld);
  write_blocks(out, added_groups, "Added blocks:", "new", "added blocks");
  write_blocks(out, deleted_groups, "Deleted blocks:", "old", "deleted blocks");

  if (diff.moves.empty() && modified == 0 && added_groups.empty() && deleted_groups.empty())
    out += "No semantic changes detected.\n";
  return out;
}

}  // namespace vornelith::semantic_diff

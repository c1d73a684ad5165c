#include "semantic_diff/token_diff.hpp"

#include <algorithm>
#include <vector>

#include "semantic_diff/inline_changes.hpp"
#include "semantic_diff/sequence_diff.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

// One side's lines as rows show them, with their start offsets and indentation-free keys.
struct SideLines {
  std::vector<std::string_view> lines;
  std::vector<uint32_t> offsets;
  std::vector<std::string_view> keys;

  explicit SideLines(std::string_view text)
      : lines(split_content_lines(text)), offsets(compute_line_byte_offsets(text)) {
    keys.reserve(lines.size());
    for (auto line : lines) keys.push_back(trim_leading_white_space(line));
  }

  AlignedLine line(size_t k) const {
    return {clamp_u32(k + 1), std::string(lines[k]), k < offsets.size() ? offsets[k] : 0};
  }
};

class RowBuilder {
 public:
  RowBuilder(const SideLines& old_side, const SideLines& new_side) : old_(old_side), new_(new_side) {}

  void context(size_t i, size_t j) { rows.push_back({old_.line(i), new_.line(j), RowKind::kContext, {}, {}}); }
  void deleted(size_t i) { rows.push_back({old_.line(i), std::nullopt, RowKind::kDeleted, {}, {}}); }
  void added(size_t j) { rows.push_back({std::nullopt, new_.line(j), RowKind::kAdded, {}, {}}); }
  void modified(size_t i, size_t j) {
    rows.push_back({old_.line(i), new_.line(j), RowKind::kModified,
                    compute_word_inline_changes(old_.lines[i], new_.lines[j]), {}});
  }

  // Rows of one run; a replacement is diffed again (keys, Myers) when refine is set, else paired
  // line by line as modified rows with the rest deleted or added.
  void run(const DiffRun& run, bool refine) {
    switch (run.tag) {
      case DiffTag::kEqual:
        for (size_t k = 0; k < run.old_len(); ++k) context(run.old_start + k, run.new_start + k);
        return;
      case DiffTag::kDelete:
        for (size_t i = run.old_start; i < run.old_end; ++i) deleted(i);
        return;
      case DiffTag::kInsert:
        for (size_t j = run.new_start; j < run.new_end; ++j) added(j);
        return;
      case DiffTag::kReplace:
        break;
    }
    if (refine) {
      std::span<const std::string_view> old_keys(old_.keys.data() + run.old_start, run.old_len());
      std::span<const std::string_view> new_keys(new_.keys.data() + run.new_start, run.new_len());
      for (DiffRun inner : myers_diff(old_keys, new_keys)) {
        inner.old_start += run.old_start;
        inner.old_end += run.old_start;
        inner.new_start += run.new_start;
        inner.new_end += run.new_start;
        this->run(inner, false);
      }
      return;
    }
    const size_t paired = std::min(run.old_len(), run.new_len());
    for (size_t k = 0; k < paired; ++k) modified(run.old_start + k, run.new_start + k);
    for (size_t i = run.old_start + paired; i < run.old_end; ++i) deleted(i);
    for (size_t j = run.new_start + paired; j < run.new_end; ++j) added(j);
  }

  std::vector<AlignedLinePair> rows;

 private:
  const SideLines& old_;
  const SideLines& new_;
};

}  // namespace

SemanticFileDiff compute_token_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  SemanticFileDiff out;
  out.path = std::string(path);
  out.old_content = std::string(old_text);
  out.new_content = std::string(new_text);
  out.diff_mode = DiffMode::kToken;

  // Counts see every change, indentation and line terminators included.
  size_t additions = 0, deletions = 0;
  for (const DiffRun& run :
       myers_diff(split_lines_keeping_terminators(old_text), split_lines_keeping_terminators(new_text))) {
    if (run.tag == DiffTag::kEqual) continue;
    deletions += run.old_len();
    additions += run.new_len();
  }
  out.additions = clamp_u32(additions);
  out.deletions = clamp_u32(deletions);

  const SideLines old_side(old_text), new_side(new_text);
  RowBuilder builder(old_side, new_side);
  for (const DiffRun& run : patience_diff(old_side.keys, new_side.keys)) builder.run(run, true);
  out.aligned_lines = std::move(builder.rows);
  fuse_identical_relocated_blocks(out.aligned_lines);
  return out;
}

}  // namespace vornelith::semantic_diff

/*
 * Lays out the rows with two cursors, a_ and b_, which only move forward, so each line lands in
 * one row. Between spine pairs gap_step advances them without passing the next pair, and after the
 * last pair tail_step drains what is left. Where both sides still have lines, shared_decision
 * chooses whether to pair them or which side goes first. The spine must rise strictly on both
 * sides, or lines would be emitted twice.
 */
#include "semantic_diff/aligned_rows.hpp"
#include "semantic_diff/budget.hpp"

#include <optional>

#include "semantic_diff/declarations.hpp"

namespace vornelith::semantic_diff {

namespace {

// A relocated declaration's lines on both sides, inclusive line indices.
struct RelocatedRange {
  size_t old_first, old_last, new_first, new_last;
};

std::pair<size_t, size_t> decl_lines(const LineTable& lines, const TSTree* tree, std::string_view text, size_t line) {
  uint32_t p = lines.start(line);
  auto range = enclosing_decl_byte_range(tree, p, text);
  if (!range) return {lines.line_of(p), lines.line_of(p)};
  return {lines.line_of(range->first), lines.line_of(range->second == 0 ? 0 : range->second - 1)};
}

class Emitter {
 public:
  explicit Emitter(const RowEmissionInput& in) : in_(in) {
    for (auto [o, n] : in.relocated) {
      auto [of, ol] = decl_lines(in.old_lines, in.old_tree, in.old_text, o);
      auto [nf, nl] = decl_lines(in.new_lines, in.new_tree, in.new_text, n);
      ranges_.push_back({of, ol, nf, nl});
    }
  }

  std::vector<AlignedLinePair> run() {
    for (auto [i, j] : in_.spine) {
      check_budget();
      while (a_ < i || b_ < j) {
        check_budget();
        gap_step(i, j);
      }
      pair_row(i, j, in_.old_lines.line(i) == in_.new_lines.line(j) ? RowKind::kContext : RowKind::kModified);
      a_ = i + 1;
      b_ = j + 1;
    }
    while (a_ < in_.old_lines.size() || b_ < in_.new_lines.size()) {
      check_budget();
      tail_step();
    }
    // The rows are moved out, so an Emitter can run only once.
    return std::move(rows_);
  }

 private:
  const RowEmissionInput& in_;
  std::vector<RelocatedRange> ranges_;
  std::vector<AlignedLinePair> rows_;
  size_t a_ = 0, b_ = 0;

  bool old_stable(size_t i) const { return i < in_.old_stable.size() && in_.old_stable[i]; }
  bool new_stable(size_t i) const { return i < in_.new_stable.size() && in_.new_stable[i]; }

  AlignedLine line_of(const LineTable& lines, size_t i) const {
    return AlignedLine{static_cast<uint32_t>(i + 1), std::string(lines.line(i)), lines.start(i)};
  }

  void pair_row(size_t i, size_t j, RowKind kind) {
    AlignedLinePair row;
    row.old_line = line_of(in_.old_lines, i);
    row.new_line = line_of(in_.new_lines, j);
    row.kind = kind;
    rows_.push_back(std::move(row));
  }
  void old_only(RowKind kind) {
    AlignedLinePair row;
    row.old_line = line_of(in_.old_lines, a_);
    row.kind = kind;
    rows_.push_back(std::move(row));
    ++a_;
  }
  void new_only(RowKind kind) {
    AlignedLinePair row;
    row.new_line = line_of(in_.new_lines, b_);
    row.kind = kind;
    rows_.push_back(std::move(row));
    ++b_;
  }
  // An unpaired line that is stable or blank is shown as context on its side alone, not as
  // deleted.
  void old_row() { old_only(old_stable(a_) || in_.old_lines.blank(a_) ? RowKind::kContext : RowKind::kDeleted); }
  void new_row() { new_only(new_stable(b_) || in_.new_lines.blank(b_) ? RowKind::kContext : RowKind::kAdded); }

  // First range containing the line, replaced by each later one whose span is strictly smaller.
  std::optional<size_t> tightest(size_t line, bool old_side) const {
    std::optional<size_t> best;
    size_t best_size = 0;
    for (size_t k = 0; k < ranges_.size(); ++k) {
      size_t first = old_side ? ranges_[k].old_first : ranges_[k].new_first;
      size_t last = old_side ? ranges_[k].old_last : ranges_[k].new_last;
      if (line < first || line > last) continue;
      size_t size = last - first;
      if (!best || size < best_size) {
        best = k;
        best_size = size;
      }
    }
    return best;
  }

  void gap_step(size_t i, size_t j) {
    if (a_ < i && b_ == j) return old_row();
    if (a_ == i && b_ < j) return new_row();
    shared_decision(/*in_tail=*/false);
  }

  void tail_step() {
    if (b_ >= in_.new_lines.size()) return old_row();
    if (a_ >= in_.old_lines.size()) return new_row();
    shared_decision(/*in_tail=*/true);
  }

  void shared_decision(bool in_tail) {
    bool old_blank = in_.old_lines.blank(a_), new_blank = in_.new_lines.blank(b_);
    if (old_blank && new_blank) return pair_and_advance(RowKind::kContext);
    if (!ranges_.empty()) {
      std::optional<size_t> r_old = tightest(a_, true), r_new = tightest(b_, false);
      bool together = (!r_old && !r_new) || (r_old && r_new && *r_old == *r_new);
      if (!together) {
        if (r_new) return !old_blank ? old_row() : new_row();
        return !new_blank ? new_row() : old_row();
      }
    }
    // The side with text goes first, so a blank line waits for a blank partner.
    if (old_blank) return new_row();
    if (new_blank) return old_row();
    bool os = old_stable(a_), ns = new_stable(b_);
    if (os == ns) {
      auto old_name = in_.old_lines.decl_name(a_);
      auto new_name = in_.new_lines.decl_name(b_);
      // Different declarations are never shown as one modified line. The old one is marked deleted
      // even if stable, and the new line is then compared with the next old one.
      if (old_name && new_name && *old_name != *new_name) return old_only(RowKind::kDeleted);
      return pair_and_advance(in_.old_lines.line(a_) == in_.new_lines.line(b_) ? RowKind::kContext : RowKind::kModified);
    }
    // If only the new line is stable, the old one goes out as deleted and the new one keeps
    // waiting for a better partner.
    if (ns) return old_row();
    return in_tail ? old_row() : new_row();
  }

  void pair_and_advance(RowKind kind) {
    pair_row(a_, b_, kind);
    ++a_;
    ++b_;
  }
};

}  // namespace

std::vector<AlignedLinePair> emit_aligned_rows(const RowEmissionInput& in) { return Emitter(in).run(); }

}  // namespace vornelith::semantic_diff

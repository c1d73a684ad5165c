#include "semantic_diff/ast_refinement.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "semantic_diff/class_lists.hpp"
#include "semantic_diff/declarations.hpp"
#include "semantic_diff/inline_changes.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

struct Leaf {
  NodeId id;
  Span span;
};

// The leaves of a tree that have a range, in depth-first order. Leaves never nest, so in a
// well-formed parse their starts and ends both rise and a line's leaves are found by bisection;
// otherwise every leaf is tried.
class Leaves {
 public:
  Leaves(const MatchTree& tree, const NodeSpans& spans) {
    for (NodeId id : spans.preorder())
      if (tree.is_leaf(id))
        if (auto s = spans(id)) leaves_.push_back({id, *s});
    for (size_t k = 1; k < leaves_.size(); ++k)
      if (leaves_[k].span.first < leaves_[k - 1].span.first || leaves_[k].span.second < leaves_[k - 1].span.second)
        sorted_ = false;
  }

  const std::vector<Leaf>& all() const { return leaves_; }

  // Calls f for every leaf [s, e) with s < line_end and e > line_start, in order.
  template <class F>
  void for_each_overlapping(uint32_t line_start, uint32_t line_end, F&& f) const {
    size_t k = 0;
    if (sorted_)
      k = std::partition_point(leaves_.begin(), leaves_.end(), [&](const Leaf& l) { return l.span.second <= line_start; }) -
          leaves_.begin();
    for (; k < leaves_.size(); ++k) {
      const Leaf& l = leaves_[k];
      if (l.span.first < line_end && l.span.second > line_start) f(l);
      else if (sorted_ && l.span.first >= line_end) break;
    }
  }

 private:
  std::vector<Leaf> leaves_;
  bool sorted_ = true;
};

std::string_view slice(std::string_view text, Span s) {
  if (s.first > s.second || s.second > text.size()) return {};
  return text.substr(s.first, s.second - s.first);
}

bool line_overlaps(const AlignedLine& line, Span range) {
  uint32_t start = line.byte_offset, end = line.byte_offset + clamp_u32(line.content.size());
  return range.first < end && range.second > start;
}

uint32_t chars_before(const AlignedLine& line, uint32_t byte) {
  size_t n = byte > line.byte_offset ? byte - line.byte_offset : 0;
  return clamp_u32(utf8::char_count(std::string_view(line.content).substr(0, std::min(n, line.content.size()))));
}

// Character offsets of bytes of one line, counted on from the last answer: a line's leaves come in
// order, so a long line (a minified file, or one whose lines end in carriage returns alone) is
// read once for all its leaves rather than once per leaf.
class CharCounter {
 public:
  explicit CharCounter(const AlignedLine& line) : line_(line) {}
  // chars_before(line, byte).
  uint32_t at(uint32_t byte) {
    const std::string_view text = line_.content;
    const size_t n = std::min<size_t>(byte > line_.byte_offset ? byte - line_.byte_offset : 0, text.size());
    if (n < byte_) byte_ = chars_ = 0;
    size_t b = byte_, c = chars_;
    while (b < n) {
      b += utf8::char_at(text, b).length;
      ++c;
    }
    // A byte inside a character: counted as its prefix alone counts it.
    if (b != n) return clamp_u32(utf8::char_count(text.substr(0, n)));
    byte_ = b;
    chars_ = c;
    return clamp_u32(c);
  }

 private:
  const AlignedLine& line_;
  size_t byte_ = 0, chars_ = 0;
};

// Appends a change unless the row already holds the same one.
void add_change(AlignedLinePair& row, const InlineChange& change) {
  if (std::find(row.inline_changes.begin(), row.inline_changes.end(), change) == row.inline_changes.end())
    row.inline_changes.push_back(change);
}

struct SideView {
  std::string_view text;
  std::string_view other_text;
  const NodeSpans& spans;
  const NodeSpans& other_spans;
  const TSTree* ts;
  const TSTree* other_ts;
  const Leaves& leaves;
  Side side;
  bool old_side;
};

// The changed stretches of one side of a modified row, from the leaves on its line.
void leaf_changes(const SideView& v, const Matching& matching, const AlignedLine& line,
                  std::vector<InlineChange>& out) {
  uint32_t ls = line.byte_offset, le = line.byte_offset + clamp_u32(line.content.size());
  CharCounter chars(line);
  auto add = [&](Span s) {
    uint32_t a = std::max(s.first, ls), b = std::min(s.second, le);
    if (a < b) {
      const uint32_t start = chars.at(a);
      out.push_back(InlineChange{start, chars.at(b), v.side});
    }
  };
  v.leaves.for_each_overlapping(ls, le, [&](const Leaf& leaf) {
    NodeId partner = v.old_side ? matching.new_for(leaf.id) : matching.old_for(leaf.id);
    std::optional<Span> ps = partner == kNoNode ? std::nullopt : v.other_spans(partner);
    if (!ps) return add(leaf.span);
    std::string_view mine = slice(v.text, leaf.span), theirs = slice(v.other_text, *ps);
    if (mine == theirs) return;
    if (is_class_attr_value_single(v.ts, v.text, leaf.span.first, leaf.span.second) &&
        is_class_attr_value_single(v.other_ts, v.other_text, ps->first, ps->second)) {
      ClassListChanges c = v.old_side ? class_list_sub_ranges(mine, leaf.span.first, theirs, ps->first)
                                      : class_list_sub_ranges(theirs, ps->first, mine, leaf.span.first);
      for (const auto& r : v.old_side ? c.removed : c.added) add(r);
      return;
    }
    add(leaf.span);
  });
}

// Sorted by side ("new" first) and start; touching or overlapping stretches of one side merged.
std::vector<InlineChange> merge_changes(std::vector<InlineChange> changes) {
  auto side_key = [](Side s) { return s == Side::kNew ? 0 : 1; };
  std::stable_sort(changes.begin(), changes.end(), [&](const InlineChange& a, const InlineChange& b) {
    if (side_key(a.side) != side_key(b.side)) return side_key(a.side) < side_key(b.side);
    return a.start < b.start;
  });
  std::vector<InlineChange> merged;
  for (const InlineChange& c : changes) {
    if (!merged.empty() && merged.back().side == c.side && c.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, c.end);
    else
      merged.push_back(c);
  }
  return merged;
}

// (line start, line end, row index) of every row with a line on one side, by start.
struct LineEntry {
  uint32_t start;
  uint32_t end;
  size_t row;
};

std::vector<LineEntry> line_list(const std::vector<AlignedLinePair>& rows, bool old_side) {
  std::vector<LineEntry> list;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& line = old_side ? rows[r].old_line : rows[r].new_line;
    if (line) list.push_back({line->byte_offset, line->byte_offset + clamp_u32(line->content.size()), r});
  }
  std::stable_sort(list.begin(), list.end(), [](const LineEntry& a, const LineEntry& b) { return a.start < b.start; });
  return list;
}

// Marks the class tokens [a, b) on the row whose line holds them.
void mark_token(std::vector<AlignedLinePair>& rows, const std::vector<LineEntry>& list, Span token, Side side) {
  auto it = std::upper_bound(list.begin(), list.end(), token.first,
                             [](uint32_t v, const LineEntry& e) { return v < e.start; });
  if (it == list.begin()) return;
  const LineEntry& entry = *std::prev(it);
  if (!(token.first >= entry.start && token.first < entry.end)) return;
  AlignedLinePair& row = rows[entry.row];
  const auto& line = side == Side::kOld ? row.old_line : row.new_line;
  if (!line) return;
  if (token.first < line->byte_offset || token.second > line->byte_offset + clamp_u32(line->content.size())) return;
  InlineChange change{chars_before(*line, token.first), chars_before(*line, token.second), side};
  if (std::find(row.inline_changes.begin(), row.inline_changes.end(), change) != row.inline_changes.end()) return;
  row.inline_changes.push_back(change);
  if (row.kind == RowKind::kContent) row.kind = RowKind::kModified;
}

// Line number (from 1) of a byte.
uint32_t line_number_of(const std::vector<uint32_t>& offsets, uint32_t byte) {
  size_t count = std::upper_bound(offsets.begin(), offsets.end(), byte) - offsets.begin();
  return clamp_u32(count == 0 ? 1 : count);
}

struct LineSpan {
  std::optional<uint32_t> first, last;
  void take(uint32_t n) {
    first = first ? std::min(*first, n) : n;
    last = last ? std::max(*last, n) : n;
  }
};

}  // namespace

std::vector<MoveInfo> refine_ast_rows(const RefinementInput& in, std::vector<AlignedLinePair>& rows) {
  Leaves old_leaves(in.old_tree, in.old_spans), new_leaves(in.new_tree, in.new_spans);
  SideView old_view{in.old_text, in.new_text, in.old_spans, in.new_spans, in.old_ts, in.new_ts, old_leaves,
                    Side::kOld, true};
  SideView new_view{in.new_text, in.old_text, in.new_spans, in.old_spans, in.new_ts, in.old_ts, new_leaves,
                    Side::kNew, false};

  // 1. Inline changes of modified rows from their changed leaves.
  for (AlignedLinePair& row : rows) {
    check_budget();
    if (row.kind != RowKind::kModified || !row.old_line || !row.new_line) continue;
    if (trim_white_space(row.old_line->content) == trim_white_space(row.new_line->content)) {
      row.kind = RowKind::kContent;
      row.inline_changes.clear();
      continue;
    }
    std::vector<InlineChange> changes;
    leaf_changes(old_view, in.matching, *row.old_line, changes);
    leaf_changes(new_view, in.matching, *row.new_line, changes);
    row.inline_changes = merge_changes(std::move(changes));
    if (row.inline_changes.empty()) row.kind = RowKind::kContent;
  }

  // 2. Class tokens that came or went reach the rows of the lines holding them, also where the
  // value spreads over several lines.
  {
    std::vector<LineEntry> old_list = line_list(rows, true), new_list = line_list(rows, false);
    for (const Leaf& leaf : old_leaves.all()) {
      check_budget();
      NodeId partner = in.matching.new_for(leaf.id);
      if (partner == kNoNode) continue;
      auto ps = in.new_spans(partner);
      if (!ps) continue;
      std::string_view mine = slice(in.old_text, leaf.span), theirs = slice(in.new_text, *ps);
      if (mine == theirs) continue;
      if (!is_class_attr_value_single(in.old_ts, in.old_text, leaf.span.first, leaf.span.second) ||
          !is_class_attr_value_single(in.new_ts, in.new_text, ps->first, ps->second))
        continue;
      ClassListChanges c = class_list_sub_ranges(mine, leaf.span.first, theirs, ps->first);
      for (const auto& r : c.removed) mark_token(rows, old_list, r, Side::kOld);
      for (const auto& r : c.added) mark_token(rows, new_list, r, Side::kNew);
    }
  }

  // 3. A line deleted and re-added unchanged within a run of changes is context.
  fuse_identical_relocated_blocks(rows);

  // Line starts of both texts (used by the moves below).
  std::vector<uint32_t> old_offsets = compute_line_byte_offsets(in.old_text);
  std::vector<uint32_t> new_offsets = compute_line_byte_offsets(in.new_text);

  std::vector<MoveInfo> moves;

  // 4. Moved blocks.
  if (!rows.empty()) {
    for (size_t n = 0; n < in.moved_blocks.size(); ++n) {
      check_budget();
      const MovedBlock& block = in.moved_blocks[n];
      Span old_range{block.old_start, block.old_end}, new_range{block.new_start, block.new_end};
      LineSpan old_lines, new_lines;
      for (AlignedLinePair& row : rows) {
        bool on_old = row.old_line && line_overlaps(*row.old_line, old_range);
        bool on_new = row.new_line && line_overlaps(*row.new_line, new_range);
        if (!on_old && !on_new) continue;
        row.move_id = static_cast<uint32_t>(n);
        if (row.old_line) old_lines.take(row.old_line->line_num);
        if (row.new_line) new_lines.take(row.new_line->line_num);
      }
      if (!old_lines.first) continue;
      std::string description = "Code moved";
      for (const DiffOperation& op : in.operations) {
        if (op.kind == OperationKind::kMove && op.old_range && op.old_range->first >= block.old_start &&
            op.old_range->second <= block.old_end) {
          description = op.description;
          break;
        }
      }
      if (!new_lines.first) {
        // Rows cover every line, so this does not arise; the block's own lines stand in.
        new_lines.take(line_number_of(new_offsets, block.new_start));
        new_lines.take(line_number_of(new_offsets, block.new_end > block.new_start ? block.new_end - 1 : block.new_start));
      }
      MoveInfo move;
      move.move_id = static_cast<uint32_t>(n);
      move.hue = move_hue(move.move_id);
      move.old_line_start = *old_lines.first;
      move.old_line_end = *old_lines.last;
      move.new_line_start = *new_lines.first;
      move.new_line_end = *new_lines.last;
      move.description = std::move(description);
      moves.push_back(std::move(move));
    }
  }

  // 6. Relocated declarations.
  uint32_t m = static_cast<uint32_t>(in.moved_blocks.size());
  for (size_t k = 0; k < in.relocated.size(); ++k) {
    check_budget();
    auto [i, j] = in.relocated[k];
    uint32_t n = m + static_cast<uint32_t>(k);
    uint32_t old_offset = i < old_offsets.size() ? old_offsets[i] : 0;
    uint32_t new_offset = j < new_offsets.size() ? new_offsets[j] : 0;
    Span old_range = enclosing_decl_byte_range(in.old_ts, old_offset, in.old_text).value_or(Span{old_offset, old_offset + 1});
    Span new_range = enclosing_decl_byte_range(in.new_ts, new_offset, in.new_text).value_or(Span{new_offset, new_offset + 1});

    LineSpan old_lines, new_lines;
    bool any = false;
    for (AlignedLinePair& row : rows) {
      if (row.move_id) continue;
      bool marked;
      if (row.old_line && row.new_line) marked = line_overlaps(*row.old_line, old_range) && line_overlaps(*row.new_line, new_range);
      else if (row.old_line) marked = line_overlaps(*row.old_line, old_range);
      else if (row.new_line) marked = line_overlaps(*row.new_line, new_range);
      else marked = false;
      if (!marked) continue;
      row.move_id = n;
      any = true;
      if (row.old_line) old_lines.take(row.old_line->line_num);
      if (row.new_line) new_lines.take(row.new_line->line_num);
    }
    if (!any) continue;

    // Word changes between the moved declaration's lines, paired in order.
    std::vector<size_t> old_rows, new_rows;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].move_id != n) continue;
      if (rows[r].old_line && !trim_white_space(rows[r].old_line->content).empty()) old_rows.push_back(r);
      if (rows[r].new_line && !trim_white_space(rows[r].new_line->content).empty()) new_rows.push_back(r);
    }
    for (size_t p = 0; p < std::min(old_rows.size(), new_rows.size()); ++p) {
      const std::string& a = rows[old_rows[p]].old_line->content;
      const std::string& b = rows[new_rows[p]].new_line->content;
      if (a == b) continue;
      std::vector<InlineChange> changes = compute_word_inline_changes(a, b);
      for (const InlineChange& c : changes)
        if (c.side == Side::kOld) add_change(rows[old_rows[p]], c);
      for (const InlineChange& c : changes)
        if (c.side != Side::kOld) add_change(rows[new_rows[p]], c);
    }

    // Piece i of the old text split at line feeds (none past the end).
    std::string_view header;
    if (i < old_offsets.size()) {
      size_t lf = in.old_text.find('\n', old_offsets[i]);
      header = in.old_text.substr(old_offsets[i], lf == std::string_view::npos ? std::string_view::npos : lf - old_offsets[i]);
    }
    auto name = extract_decl_name(header);

    MoveInfo move;
    move.move_id = n;
    move.hue = move_hue(n);
    move.old_line_start = old_lines.first.value_or(i + 1);
    move.old_line_end = old_lines.last.value_or(i + 1);
    move.new_line_start = new_lines.first.value_or(j + 1);
    move.new_line_end = new_lines.last.value_or(j + 1);
    move.description = name ? fmt::format("Reordered: {}", *name) : std::string("Reordered declaration");
    moves.push_back(std::move(move));
  }
  return moves;
}

}  // namespace vornelith::semantic_diff

/*
 * Turns a matching of two syntax trees into side-by-side rows by first judging lines and then
 * pairing them. Evidence from each tree marks a line stable, first by byte coverage, then by the
 * matched, removed and wrapping nodes that touch it. The pairing passes share one Pairing and
 * later passes skip lines already taken, so their order decides which evidence wins a line. Pairs
 * that rise on both sides form the spine, named pairs left off it become relocations, and the row
 * emitter fills in the lines between.
 */
#include "semantic_diff/aligned_lines.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "semantic_diff/aligned_rows.hpp"
#include "semantic_diff/declarations.hpp"
#include "semantic_diff/free_lines.hpp"
#include "semantic_diff/line_table.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {

namespace {

// Evidence that formed a line pair.
enum Rule : uint8_t { kIdenticalLine = 0, kUniqueName = 1, kNodeAnchor = 2, kReindentedLine = 3 };

struct LinePair {
  uint32_t old_line;
  uint32_t new_line;
  Rule rule;
  bool operator==(const LinePair&) const = default;
};

// One unmatched node that kept matched descendants: the new (or vanished) construct around them.
struct Wrapper {
  Span span;
  std::vector<Span> matched_descendants;
};

// What one side's tree says about its lines.
struct SideEvidence {
  std::vector<bool> unchanged;  // by node id
  std::vector<Span> stable;
  std::vector<Span> matched;
  std::vector<Span> removed;  // old side: removed; new side: added
  std::vector<Wrapper> wrappers;
};

// Both ranges are half-open, so touching is not overlapping: [3, 5) against [5, 8) asks whether 5
// < 5.
bool overlaps(Span a, uint32_t ts, uint32_t te) { return std::max(a.first, ts) < std::min(a.second, te); }

// "Does some range contain [ts, te)?" and "does some range overlap it?" in logarithmic time:
// ranges sorted by start with the running maximum of their ends.
class SpanIndex {
 public:
  explicit SpanIndex(std::vector<Span> spans, bool drop_empty) {
    // An empty range would spoil overlaps(): [5, 5) starts before 8 and ends after 3, so it would
    // count against [3, 8) although it shares no byte. An index asked only for containment can
    // keep such ranges.
    if (drop_empty) std::erase_if(spans, [](Span s) { return s.first >= s.second; });
    auto by_start = [](Span a, Span b) { return a.first < b.first; };
    if (!std::is_sorted(spans.begin(), spans.end(), by_start)) std::sort(spans.begin(), spans.end(), by_start);
    starts_.reserve(spans.size());
    max_end_.reserve(spans.size());
    uint32_t m = 0;
    for (Span s : spans) {
      // The running maximum keeps a long early range visible behind short later ones: [0, 10) and
      // [2, 4) store the ends 10 and 10, so contains(3, 8) looks at two ranges and finds 10 >= 8.
      m = std::max(m, s.second);
      starts_.push_back(s.first);
      max_end_.push_back(m);
    }
  }
  // Some range [s, e) with s <= ts and te <= e.
  bool contains(uint32_t ts, uint32_t te) const {
    size_t n = std::upper_bound(starts_.begin(), starts_.end(), ts) - starts_.begin();
    return n > 0 && max_end_[n - 1] >= te;
  }
  // Some non-empty range sharing a byte with the non-empty [ts, te).
  bool overlaps(uint32_t ts, uint32_t te) const {
    if (ts >= te) return false;
    // Ranges starting at te or later are cut off here; among the rest, one that ends past ts must
    // share a byte with the query.
    size_t n = std::lower_bound(starts_.begin(), starts_.end(), te) - starts_.begin();
    return n > 0 && max_end_[n - 1] > ts;
  }

 private:
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> max_end_;
};

// Works on one side at a time; old_side only picks the direction in which the matching is read.
// The caller fills `stable` and `matched` afterwards, so both are still empty in the result.
SideEvidence gather_evidence(const MatchTree& tree, const MatchTree& other, const NodeSpans& spans,
                             const Matching& matching, bool old_side) {
  auto partner = [&](NodeId id) { return old_side ? matching.new_for(id) : matching.old_for(id); };
  const std::vector<NodeId>& order = spans.preorder();
  SideEvidence ev;
  ev.unchanged.assign(tree.size(), false);
  std::vector<bool> matched_below(tree.size(), false);
  // A subtree is a contiguous stretch of the pre-order: its root's position and its size.
  std::vector<uint32_t> position(tree.size(), 0), subtree_size(tree.size(), 1);
  for (size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<uint32_t>(k);
  // Going backwards through the pre-order reaches children before their parent, so each child's
  // flags and subtree size are final when the parent reads them.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    NodeId id = *it;
    const auto& children = tree.children(id);
    for (NodeId c : children) {
      if (partner(c) != kNoNode || matched_below[c]) matched_below[id] = true;
      subtree_size[id] += subtree_size[c];
    }
    NodeId p = partner(id);
    if (p == kNoNode) continue;
    if (children.empty()) {
      ev.unchanged[id] = tree.value(id) == other.value(p);
    } else {
      // An unmatched child is never unchanged, so it makes its parent changed as well. This can
      // differ between the sides: when a matched call gains an argument, the old call may be
      // unchanged while the new one is not, because its extra child has no partner.
      ev.unchanged[id] = std::all_of(children.begin(), children.end(), [&](NodeId c) { return ev.unchanged[c]; });
    }
  }
  for (NodeId id : order) {
    if (partner(id) != kNoNode) continue;
    auto span = spans(id);
    if (!span) continue;
    // A node with nothing matched below it is removed as a whole. One with matched descendants
    // must not be listed that way, or the surviving code inside it would count as removed too, so
    // it becomes a wrapper.
    if (!matched_below[id]) {
      ev.removed.push_back(*span);
    } else {
      Wrapper w{*span, {}};
      // Descendants directly follow their root in the pre-order: a node at position 4 with subtree
      // size 3 owns positions 5 and 6.
      for (size_t k = position[id] + 1; k < position[id] + subtree_size[id] && k < order.size(); ++k)
        if (partner(order[k]) != kNoNode)
          if (auto ds = spans(order[k])) w.matched_descendants.push_back(*ds);
      ev.wrappers.push_back(std::move(w));
    }
  }
  return ev;
}

}  // namespace

// Overlapping ranges would be counted once each, so a doubly covered byte would weigh two. The
// roots of unchanged subtrees do not nest, because everything below an unchanged node is unchanged
// and has an unchanged parent.
std::vector<bool> stable_lines_by_coverage(const LineTable& lines, const std::vector<Span>& stable) {
  // Coverage up to x is the sum over ranges of |[s, e) ∩ [0, x)|; a line's covered bytes are the
  // difference at its two ends. One sweep over the sorted range ends serves all lines in order.
  std::vector<std::pair<uint32_t, int>> events;
  events.reserve(stable.size() * 2);
  for (Span s : stable) {
    if (s.first >= s.second) continue;
    events.emplace_back(s.first, 1);
    events.emplace_back(s.second, -1);
  }
  std::sort(events.begin(), events.end());
  size_t next = 0;
  uint64_t acc = 0;
  int64_t active = 0;
  uint32_t at = 0;
  // Calls must not go back to a smaller x, since the sweep cannot rewind and x - at is unsigned.
  // For the range [2, 6) and a line [0, 10), the sweep adds 0 up to byte 2, 4 up to byte 6 and 0
  // after that, giving 4 covered bytes.
  auto coverage_to = [&](uint32_t x) {
    while (next < events.size() && events[next].first <= x) {
      acc += static_cast<uint64_t>(active) * (events[next].first - at);
      at = events[next].first;
      active += events[next].second;
      ++next;
    }
    acc += static_cast<uint64_t>(active) * (x - at);
    at = x;
    return acc;
  };
  std::vector<bool> flags(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    uint32_t ls = lines.start(i), le = std::max(lines.end(i), ls);
    uint64_t before = coverage_to(ls);
    uint64_t covered = coverage_to(le) - before;
    if (lines.blank(i)) continue;
    // Covered bytes include indentation while the divisor does not, so the ratio can exceed 1.
    // With 4 covered bytes and 10 trimmed ones it is 0.4, which just passes.
    float ratio = static_cast<float>(covered) / static_cast<float>(lines.trimmed(i).size());
    flags[i] = ratio >= 0.4f;
  }
  return flags;
}

namespace {

// A line not covered enough is still stable when it lies inside a matched node, touches nothing
// removed (added), and is not only the text of a construct wrapped around matched code.
void refine_stable(const LineTable& lines, const SideEvidence& ev, std::vector<bool>& stable, bool drop_removed) {
  SpanIndex matched(ev.matched, false);
  SpanIndex removed(ev.removed, true);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (stable[i] || lines.blank(i)) continue;
    const auto [ts, te] = lines.trimmed_span(i);
    // If the root is matched, containment holds for any line within it, so the removed and wrapper
    // tests are what hold a line back.
    if (!matched.contains(ts, te) || removed.overlaps(ts, te)) continue;
    bool wrapper_only = false;
    for (const Wrapper& w : ev.wrappers) {
      if (!(w.span.first <= ts && te <= w.span.second)) continue;
      // A line inside the wrapper that no matched descendant touches is the wrapper's own text.
      // With a new block at [100, 160) around matched code at [110, 150), a closing brace at [158,
      // 159) overlaps nothing matched and stays unstable.
      bool any = std::any_of(w.matched_descendants.begin(), w.matched_descendants.end(),
                             [&, ts = ts, te = te](Span d) { return overlaps(d, ts, te); });
      if (!any) {
        wrapper_only = true;
        break;
      }
    }
    if (!wrapper_only) stable[i] = true;
  }
  // Only the old side goes on: there, even a line that passed the coverage test loses its
  // stability once a removed node touches it. The new side keeps such lines stable although
  // something was added to them.
  if (!drop_removed) return;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!stable[i] || lines.blank(i)) continue;
    auto [ts, te] = lines.trimmed_span(i);
    if (removed.overlaps(ts, te)) stable[i] = false;
  }
}

// The line of each node's start, by node id (LineTable::line_of): found walking the pre-order,
// along which a parse's starts rise, with a search only where a start falls back.
std::vector<uint32_t> start_lines(const NodeSpans& spans, const LineTable& lines) {
  const std::vector<uint32_t>& starts = lines.starts();
  std::vector<uint32_t> out(spans.preorder().size(), 0);
  size_t line = 0;
  for (NodeId id : spans.preorder()) {
    const std::optional<Span> span = spans(id);
    if (!span || id >= out.size()) continue;
    const uint32_t b = span->first;
    if (starts[line] > b) line = lines.line_of(b);
    while (line + 1 < starts.size() && starts[line + 1] <= b) ++line;
    out[id] = static_cast<uint32_t>(line);
  }
  return out;
}

// Whether the grammar can produce a node of one of the attribute kinds at all; a grammar that
// cannot never names an attribute on a line.
bool grammar_has_attributes(const TSTree* tree) {
  if (tree == nullptr) return false;
  const TSLanguage* language = ts_tree_language(tree);
  uint32_t count = ts_language_symbol_count(language);
  for (uint32_t sym = 0; sym < count; ++sym) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(sym));
    if (name == nullptr) continue;
    std::string_view kind(name);
    if (kind == "attribute" || kind == "jsx_attribute") return true;
  }
  return false;
}

// Collects the pairs and remembers which lines they use. form() does not refuse a used line, so a
// pass that may meet one has to ask old_used and new_used first. An index out of range reads as
// unused.
class Pairing {
 public:
  Pairing(const LineTable& old_lines, const LineTable& new_lines)
      : old_used_(old_lines.size(), false), new_used_(new_lines.size(), false) {}

  bool old_used(size_t i) const { return i < old_used_.size() && old_used_[i]; }
  bool new_used(size_t j) const { return j < new_used_.size() && new_used_[j]; }
  void form(uint32_t i, uint32_t j, Rule rule) {
    if (i < old_used_.size()) old_used_[i] = true;
    if (j < new_used_.size()) new_used_[j] = true;
    pairs.push_back({i, j, rule});
  }
  std::vector<LinePair> pairs;

 private:
  std::vector<bool> old_used_;
  std::vector<bool> new_used_;
};

// The longest run of pairs, in old order, whose new lines strictly rise (patience sorting).
std::vector<std::pair<uint32_t, uint32_t>> longest_rising(const std::vector<LinePair>& sorted) {
  std::vector<size_t> tails;
  std::vector<std::optional<size_t>> predecessor(sorted.size());
  for (size_t p = 0; p < sorted.size(); ++p) {
    auto k = std::lower_bound(tails.begin(), tails.end(), sorted[p].new_line,
                              [&](size_t t, uint32_t v) { return sorted[t].new_line < v; }) -
             tails.begin();
    if (k > 0) predecessor[p] = tails[k - 1];
    if (static_cast<size_t>(k) == tails.size()) tails.push_back(p);
    else tails[k] = p;
  }
  std::vector<std::pair<uint32_t, uint32_t>> spine;
  if (tails.empty()) return spine;
  // tails itself need not be a valid run, since later pairs overwrite entries; only the
  // predecessor links give the real one, from its end backwards.
  std::optional<size_t> at = tails.back();
  while (at) {
    spine.emplace_back(sorted[*at].old_line, sorted[*at].new_line);
    at = predecessor[*at];
  }
  std::reverse(spine.begin(), spine.end());
  return spine;
}

}  // namespace

std::optional<std::string_view> jsx_attr_name_on_line(const TSTree* tree, std::string_view text, uint32_t line_start) {
  if (tree == nullptr) return std::nullopt;
  size_t p = line_start;
  while (p < text.size() && (text[p] == '\t' || text[p] == '\r' || text[p] == ' ')) ++p;
  if (p >= text.size() || text[p] == '\n') return std::nullopt;
  uint32_t at = static_cast<uint32_t>(p);
  // The search goes outwards from the smallest node, so the nearest attribute wins. A line that
  // merely continues a multi-line attribute value also yields that attribute's name.
  for (TSNode node : node_and_ancestors(ts_node_descendant_for_byte_range(ts_tree_root_node(tree), at, at))) {
    std::string_view kind = ts_node_type(node);
    if (kind == "attribute" || kind == "jsx_attribute") {
      if (ts_node_named_child_count(node) == 0) return std::nullopt;
      TSNode name = ts_node_named_child(node, 0);
      uint32_t s = ts_node_start_byte(name), e = ts_node_end_byte(name);
      // The slice is cut only if the node's bytes fit the text, so a tree that does not belong to
      // this text gives no name instead of a failing substr.
      if (s > e || e > text.size()) return std::nullopt;
      return text.substr(s, e - s);
    }
  }
  return std::nullopt;
}

AlignedLines build_ast_aligned_lines(const AlignedLinesInput& in) {
  // 1. Line tables.
  std::optional<LineTable> own_old, own_new;
  // A table built here lives in the optional until the function returns, because the references
  // below and the row emitter read from it.
  if (!in.old_lines) own_old.emplace(in.old_text);
  if (!in.new_lines) own_new.emplace(in.new_text);
  const LineTable& old_lines = in.old_lines ? *in.old_lines : *own_old;
  const LineTable& new_lines = in.new_lines ? *in.new_lines : *own_new;

  // 2-5. Node evidence.
  SideEvidence old_ev = gather_evidence(in.old_tree, in.new_tree, in.old_spans, in.matching, true);
  SideEvidence new_ev = gather_evidence(in.new_tree, in.old_tree, in.new_spans, in.matching, false);
  std::vector<std::pair<uint32_t, uint32_t>> anchors;
  const std::vector<uint32_t> old_start_line = start_lines(in.old_spans, old_lines);
  const std::vector<uint32_t> new_start_line = start_lines(in.new_spans, new_lines);
  for (auto [o, n] : in.matching.pairs()) {
    auto os = in.old_spans(o);
    auto ns = in.new_spans(n);
    if (!os || !ns) continue;
    NodeId op = in.old_tree.parent(o), np = in.new_tree.parent(n);
    // Only the topmost unchanged node of a subtree is recorded; its descendants would cover the
    // same bytes again and inflate the coverage.
    if (old_ev.unchanged[o] && (op == kNoNode || !old_ev.unchanged[op])) old_ev.stable.push_back(*os);
    if (new_ev.unchanged[n] && (np == kNoNode || !new_ev.unchanged[np])) new_ev.stable.push_back(*ns);
    const auto& children = in.old_tree.children(o);
    // A pair becomes an anchor only when no direct child of the old node is matched, so anchors
    // sit at the lower ends of the matching. Several can fall on the same pair of lines.
    bool child_matched =
        std::any_of(children.begin(), children.end(), [&](NodeId c) { return in.matching.has_old(c); });
    if (!child_matched) anchors.emplace_back(old_start_line[o], new_start_line[n]);
  }

  // Matched ranges; only containment is asked of them, so they are listed in pre-order, which
  // sorts them by start already.
  for (NodeId id : in.old_spans.preorder())
    if (in.matching.has_old(id))
      if (auto os = in.old_spans(id)) old_ev.matched.push_back(*os);
  for (NodeId id : in.new_spans.preorder())
    if (in.matching.has_new(id))
      if (auto ns = in.new_spans(id)) new_ev.matched.push_back(*ns);

  // 6-7. Stable lines.
  std::vector<bool> old_stable = stable_lines_by_coverage(old_lines, old_ev.stable);
  std::vector<bool> new_stable = stable_lines_by_coverage(new_lines, new_ev.stable);
  refine_stable(old_lines, old_ev, old_stable, /*drop_removed=*/true);
  refine_stable(new_lines, new_ev, new_stable, /*drop_removed=*/false);
  auto is_old_stable = [&](size_t i) { return i < old_stable.size() && old_stable[i]; };
  auto is_new_stable = [&](size_t j) { return j < new_stable.size() && new_stable[j]; };


  // 8. Line pairing.
  Pairing pairing(old_lines, new_lines);

  // 8.1 Identical lines.
  {
    FreeLines by_text(new_lines.size(), [&](size_t j) -> std::optional<std::string_view> {
      // Lines of at most two trimmed bytes, such as a lone brace, repeat too often to be evidence.
      // The key is the whole line with its indentation, so a line that was only shifted waits for
      // 8.5. Stability plays no part in this pass.
      if (new_lines.trimmed(j).size() <= 2) return std::nullopt;
      return new_lines.line(j);
    });
    for (size_t i = 0; i < old_lines.size(); ++i) {
      check_budget();
      if (old_lines.trimmed(i).size() <= 2) continue;
      if (auto c = by_text.take_nearest(old_lines.line(i), relative_position(i, old_lines.size())))
        pairing.form(static_cast<uint32_t>(i), *c, kIdenticalLine);
    }
  }

  // 8.2 Unique declaration names.
  {
    // Names are counted among lines still unpaired, not in the whole text: if a name stands on
    // three lines of each side and two were paired as identical, the third is unique here.
    std::unordered_map<std::string_view, std::vector<uint32_t>> old_by_name, new_by_name;
    for (size_t i = 0; i < old_lines.size(); ++i)
      if (!pairing.old_used(i) && old_lines.decl_name(i)) old_by_name[*old_lines.decl_name(i)].push_back(static_cast<uint32_t>(i));
    for (size_t j = 0; j < new_lines.size(); ++j)
      if (!pairing.new_used(j) && new_lines.decl_name(j)) new_by_name[*new_lines.decl_name(j)].push_back(static_cast<uint32_t>(j));
    // Each name's lines are its own, so the order names are visited in changes nothing.
    std::vector<std::pair<uint32_t, uint32_t>> unique;
    for (const auto& [name, olds] : old_by_name) {
      auto it = new_by_name.find(name);
      if (olds.size() == 1 && it != new_by_name.end() && it->second.size() == 1)
        unique.emplace_back(olds[0], it->second[0]);
    }
    std::sort(unique.begin(), unique.end());
    for (auto [o, n] : unique)
      if (!pairing.old_used(o) && !pairing.new_used(n)) pairing.form(o, n, kUniqueName);
  }

  // 8.3 Unique attribute names, from the anchors.
  if (grammar_has_attributes(in.old_ts) && grammar_has_attributes(in.new_ts)) {
    std::unordered_map<uint32_t, std::optional<std::string_view>> old_attr, new_attr;
    auto attr = [](std::unordered_map<uint32_t, std::optional<std::string_view>>& memo, const TSTree* tree,
                   std::string_view text, const LineTable& lines, uint32_t line) {
      auto it = memo.find(line);
      // A line without an attribute is remembered too, so the tree is searched once per line
      // however many anchors start there.
      if (it == memo.end()) it = memo.emplace(line, jsx_attr_name_on_line(tree, text, lines.start(line))).first;
      return it->second;
    };
    std::unordered_map<std::string_view, std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> by_name;
    std::vector<std::string_view> name_order;
    for (auto [o, n] : anchors) {
      if (old_lines.blank(o) || new_lines.blank(n)) continue;
      auto a = attr(old_attr, in.old_ts, in.old_text, old_lines, o);
      if (!a) continue;
      auto b = attr(new_attr, in.new_ts, in.new_text, new_lines, n);
      if (!b || *a != *b) continue;
      auto [it, fresh] = by_name.try_emplace(*a);
      if (fresh) name_order.push_back(*a);
      it->second.first.push_back(o);
      it->second.second.push_back(n);
    }
    for (std::string_view name : name_order) {
      const auto& [olds, news] = by_name[name];
      // A name counts only if exactly one anchor brought it in. Names are visited in the order
      // they were first seen, because the map's own order is unspecified.
      if (olds.size() == 1 && news.size() == 1 && !pairing.old_used(olds[0]) && !pairing.new_used(news[0]))
        pairing.form(olds[0], news[0], kUniqueName);
    }
  }

  // 8.4 Node anchors.
  for (auto [o, n] : anchors) {
    // Anchors are weaker evidence than text or names, so both lines must be stable. The first
    // anchor to reach a line takes it, and later ones on that line are skipped.
    if (pairing.old_used(o) || pairing.new_used(n) || !is_old_stable(o) || !is_new_stable(n)) continue;
    auto a = old_lines.decl_name(o), b = new_lines.decl_name(n);
    // Two lines that declare different names stay apart even if they share a matched node, such as
    // an equal return type.
    if (a && b && *a != *b) continue;
    pairing.form(o, n, kNodeAnchor);
  }

  // 8.5 Re-indented lines.
  {
    FreeLines by_trimmed(new_lines.size(), [&](size_t j) -> std::optional<std::string_view> {
      // Unlike 8.1, this pass wants stable lines on both sides, as equal text with different
      // indentation proves less. Short new lines need no filter, since short old lines never ask
      // for them.
      if (!is_new_stable(j) || pairing.new_used(j)) return std::nullopt;
      return new_lines.trimmed(j);
    });
    for (size_t i = 0; i < old_lines.size(); ++i) {
      check_budget();
      if (pairing.old_used(i) || !is_old_stable(i) || old_lines.trimmed(i).size() <= 2) continue;
      if (auto c = by_trimmed.take_nearest(old_lines.trimmed(i), relative_position(i, old_lines.size())))
        pairing.form(static_cast<uint32_t>(i), *c, kReindentedLine);
    }
  }

  // 9. Spine.
  std::vector<LinePair> sorted = std::move(pairing.pairs);
  // longest_rising needs its input in old-line order, while the passes appended theirs one after
  // another. The same order later makes `relocated` ascend by old index.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LinePair& a, const LinePair& b) { return a.old_line < b.old_line; });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::pair<uint32_t, uint32_t>> spine = longest_rising(sorted);

  // 10. Relocated declarations: name pairs that cross the spine.
  AlignedLines out;
  {
    // A pair is packed into one key, old line in the high half and new line in the low half. For
    // pairs (0, 5), (1, 1), (2, 2) the spine is the last two, and (0, 5) is relocated if a name
    // formed it; attribute names from 8.3 count as well. Other pairs off the spine are dropped.
    std::unordered_set<uint64_t> on_spine;
    for (auto [o, n] : spine) on_spine.insert((static_cast<uint64_t>(o) << 32) | n);
    for (const LinePair& p : sorted)
      if (p.rule == kUniqueName && !on_spine.contains((static_cast<uint64_t>(p.old_line) << 32) | p.new_line))
        out.relocated.emplace_back(p.old_line, p.new_line);
  }

  // 11. Rows.
  out.rows = emit_aligned_rows(RowEmissionInput{old_lines, new_lines, old_stable, new_stable, spine, out.relocated,
                                                in.old_text, in.new_text, in.old_ts, in.new_ts});
  return out;
}

}  // namespace vornelith::semantic_diff

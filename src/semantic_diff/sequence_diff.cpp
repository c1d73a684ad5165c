#include "semantic_diff/sequence_diff.hpp"

#include <algorithm>
#include <optional>

#include "semantic_diff/budget.hpp"

namespace vornelith::semantic_diff {

namespace {

using Ids = std::span<const uint32_t>;

// Items [a0, a1) of the old side against [b0, b1) of the new side.
struct Region {
  size_t a0, a1, b0, b1;
};

// Finds which items of each side are not kept (the change marks), region by region.
class Differ {
 public:
  Differ(Ids a, Ids b) : a_(a), b_(b), a_changed_(a.size(), 0), b_changed_(b.size(), 0) {
    uint32_t top = 0;
    for (uint32_t id : a) top = std::max(top, id + 1);
    for (uint32_t id : b) top = std::max(top, id + 1);
    a_count_.assign(top, 0);
    b_count_.assign(top, 0);
    b_pos_.assign(top, 0);
  }

  void myers(Region r);
  void patience(Region r);
  void compact();
  std::vector<DiffRun> runs() const;

 private:
  // Drops the common leading and trailing items of a region.
  void trim(Region& r) const {
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a0] == b_[r.b0]) ++r.a0, ++r.b0;
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a1 - 1] == b_[r.b1 - 1]) --r.a1, --r.b1;
  }
  void mark_all(const Region& r) {
    std::fill(a_changed_.begin() + r.a0, a_changed_.begin() + r.a1, 1);
    std::fill(b_changed_.begin() + r.b0, b_changed_.begin() + r.b1, 1);
  }
  std::optional<std::pair<size_t, size_t>> middle_snake(const std::vector<size_t>& ra,
                                                        const std::vector<size_t>& rb, Region r);

  Ids a_, b_;
  std::vector<uint8_t> a_changed_, b_changed_;
  // Per item number, zero between uses: occurrences in a region and the last new position.
  std::vector<uint32_t> a_count_, b_count_;
  std::vector<size_t> b_pos_;
  std::vector<ptrdiff_t> forward_, backward_;
};

void Differ::myers(Region r) {
  trim(r);
  if (r.a0 == r.a1 || r.b0 == r.b1) {
    mark_all(r);
    return;
  }
  // An item with no equal on the other side cannot be kept: mark it now and search the rest only,
  // which spares the quadratic search its worst case on texts that share little.
  for (size_t j = r.b0; j < r.b1; ++j) ++b_count_[b_[j]];
  for (size_t i = r.a0; i < r.a1; ++i) ++a_count_[a_[i]];
  std::vector<size_t> ra, rb;  // positions of the items still in play
  for (size_t i = r.a0; i < r.a1; ++i) {
    if (b_count_[a_[i]] > 0) ra.push_back(i);
    else a_changed_[i] = 1;
  }
  for (size_t j = r.b0; j < r.b1; ++j) {
    if (a_count_[b_[j]] > 0) rb.push_back(j);
    else b_changed_[j] = 1;
  }
  for (size_t j = r.b0; j < r.b1; ++j) b_count_[b_[j]] = 0;
  for (size_t i = r.a0; i < r.a1; ++i) a_count_[a_[i]] = 0;

  // Work on index ranges of ra and rb.
  std::vector<Region> stack{{0, ra.size(), 0, rb.size()}};
  while (!stack.empty()) {
    Region s = stack.back();
    stack.pop_back();
    while (s.a0 < s.a1 && s.b0 < s.b1 && a_[ra[s.a0]] == b_[rb[s.b0]]) ++s.a0, ++s.b0;
    while (s.a0 < s.a1 && s.b0 < s.b1 && a_[ra[s.a1 - 1]] == b_[rb[s.b1 - 1]]) --s.a1, --s.b1;
    auto split = (s.a0 == s.a1 || s.b0 == s.b1) ? std::nullopt : middle_snake(ra, rb, s);
    // A split that leaves the whole region on one side would not shrink it; it cannot happen
    // after trimming, and marking the region whole keeps the loop finite regardless.
    if (!split || (split->first == s.a0 && split->second == s.b0) || (split->first == s.a1 && split->second == s.b1)) {
      for (size_t x = s.a0; x < s.a1; ++x) a_changed_[ra[x]] = 1;
      for (size_t y = s.b0; y < s.b1; ++y) b_changed_[rb[y]] = 1;
      continue;
    }
    stack.push_back({split->first, s.a1, split->second, s.b1});
    stack.push_back({s.a0, split->first, s.b0, split->second});
  }
}

// The point where the forward and the backward search of a shortest script meet, as indexes into
// ra and rb; both halves around it are diffed on their own.
std::optional<std::pair<size_t, size_t>> Differ::middle_snake(const std::vector<size_t>& ra,
                                                              const std::vector<size_t>& rb, Region s) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(s.a1 - s.a0), m = static_cast<ptrdiff_t>(s.b1 - s.b0);
  auto same = [&](ptrdiff_t x, ptrdiff_t y) { return a_[ra[s.a0 + x]] == b_[rb[s.b0 + y]]; };
  const ptrdiff_t max_d = (n + m + 1) / 2;
  const ptrdiff_t offset = max_d;
  const ptrdiff_t length = 2 * max_d + 2;
  // Furthest x reached on each diagonal k (x - y), forward from the start and backward from the
  // end (the backward one counted from the end); -1 where not reached yet.
  forward_.assign(static_cast<size_t>(length), -1);
  backward_.assign(static_cast<size_t>(length), -1);
  forward_[offset + 1] = 0;
  backward_[offset + 1] = 0;
  const ptrdiff_t delta = n - m;
  const bool front = delta % 2 != 0;  // with an odd delta the forward search finds the overlap
  // Diagonals that ran off the edge of the grid are not searched again.
  ptrdiff_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
  for (ptrdiff_t d = 0; d < max_d; ++d) {
    // Past the thread's budget the region is given up whole: a replacement, still a true script.
    if (budget_spent()) return std::nullopt;
    for (ptrdiff_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
      const ptrdiff_t k1_at = offset + k1;
      ptrdiff_t x = (k1 == -d || (k1 != d && forward_[k1_at - 1] < forward_[k1_at + 1])) ? forward_[k1_at + 1]
                                                                                          : forward_[k1_at - 1] + 1;
      ptrdiff_t y = x - k1;
      while (x < n && y < m && same(x, y)) ++x, ++y;
      forward_[k1_at] = x;
      if (x > n) {
        k1_end += 2;
      } else if (y > m) {
        k1_start += 2;
      } else if (front) {
        const ptrdiff_t k2_at = offset + delta - k1;
        if (k2_at >= 0 && k2_at < length && backward_[k2_at] != -1 && x >= n - backward_[k2_at])
          return std::pair{s.a0 + static_cast<size_t>(x), s.b0 + static_cast<size_t>(y)};
      }
    }
    for (ptrdiff_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
      const ptrdiff_t k2_at = offset + k2;
      ptrdiff_t x = (k2 == -d || (k2 != d && backward_[k2_at - 1] < backward_[k2_at + 1]))
                        ? backward_[k2_at + 1]
                        : backward_[k2_at - 1] + 1;
      ptrdiff_t y = x - k2;
      while (x < n && y < m && same(n - x - 1, m - y - 1)) ++x, ++y;
      backward_[k2_at] = x;
      if (x > n) {
        k2_end += 2;
      } else if (y > m) {
        k2_start += 2;
      } else if (!front) {
        const ptrdiff_t k1_at = offset + delta - k2;
        if (k1_at >= 0 && k1_at < length && forward_[k1_at] != -1) {
          const ptrdiff_t x1 = forward_[k1_at];
          const ptrdiff_t y1 = offset + x1 - k1_at;
          if (x1 >= n - x) return std::pair{s.a0 + static_cast<size_t>(x1), s.b0 + static_cast<size_t>(y1)};
        }
      }
    }
  }
  return std::nullopt;
}

void Differ::patience(Region root) {
  std::vector<Region> stack{root};
  std::vector<std::pair<size_t, size_t>> anchors;
  std::vector<size_t> tops, before;
  while (!stack.empty()) {
    Region r = stack.back();
    stack.pop_back();
    trim(r);
    if (r.a0 == r.a1 || r.b0 == r.b1) {
      mark_all(r);
      continue;
    }
    // Items found exactly once on each side, in old order, with their new position.
    for (size_t i = r.a0; i < r.a1; ++i) ++a_count_[a_[i]];
    for (size_t j = r.b0; j < r.b1; ++j) {
      ++b_count_[b_[j]];
      b_pos_[b_[j]] = j;
    }
    anchors.clear();
    for (size_t i = r.a0; i < r.a1; ++i)
      if (a_count_[a_[i]] == 1 && b_count_[a_[i]] == 1) anchors.emplace_back(i, b_pos_[a_[i]]);
    for (size_t i = r.a0; i < r.a1; ++i) a_count_[a_[i]] = 0;
    for (size_t j = r.b0; j < r.b1; ++j) b_count_[b_[j]] = 0;
    if (anchors.empty()) {
      myers(r);
      continue;
    }
    // The longest run of anchors whose new positions rise (patience sorting): tops[k] ends the
    // best run of length k + 1 found so far, before[p] is the anchor ahead of p in its run.
    tops.clear();
    before.assign(anchors.size(), SIZE_MAX);
    for (size_t p = 0; p < anchors.size(); ++p) {
      auto at = std::lower_bound(tops.begin(), tops.end(), anchors[p].second,
                                 [&](size_t top, size_t pos) { return anchors[top].second < pos; });
      if (at != tops.begin()) before[p] = *(at - 1);
      if (at == tops.end()) tops.push_back(p);
      else *at = p;
    }
    std::vector<std::pair<size_t, size_t>> chain;
    for (size_t p = tops.back(); p != SIZE_MAX; p = before[p]) chain.push_back(anchors[p]);
    // chain runs from the last anchor to the first; the gaps between anchors are diffed on their own.
    size_t a_end = r.a1, b_end = r.b1;
    for (const auto& [i, j] : chain) {
      stack.push_back({i + 1, a_end, j + 1, b_end});
      a_end = i;
      b_end = j;
    }
    stack.push_back({r.a0, a_end, r.b0, b_end});
  }
}

// One side's stretch of changed items [start, end) between two kept items (possibly empty). Each
// side has one such group per gap between its kept items, and the kept items of both sides pair
// up in order, so group k of one side lies at the same place as group k of the other.
struct Group {
  size_t start = 0, end = 0;
};

class Side {
 public:
  Side(Ids ids, std::vector<uint8_t>& changed) : ids_(ids), changed_(changed) {}

  Group first() const {
    Group g;
    while (g.end < ids_.size() && changed_[g.end]) ++g.end;
    return g;
  }
  bool next(Group& g) const {
    if (g.end == ids_.size()) return false;
    g.start = g.end + 1;
    g.end = g.start;
    while (g.end < ids_.size() && changed_[g.end]) ++g.end;
    return true;
  }
  bool previous(Group& g) const {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    g.start = g.end;
    while (g.start > 0 && changed_[g.start - 1]) --g.start;
    return true;
  }
  // Moves a non-empty group one item down over an identical item, taking in a group it touches.
  bool slide_down(Group& g) {
    if (g.end >= ids_.size() || ids_[g.start] != ids_[g.end]) return false;
    changed_[g.start++] = 0;
    changed_[g.end++] = 1;
    while (g.end < ids_.size() && changed_[g.end]) ++g.end;
    return true;
  }
  bool slide_up(Group& g) {
    if (g.start == 0 || ids_[g.start - 1] != ids_[g.end - 1]) return false;
    changed_[--g.start] = 1;
    changed_[--g.end] = 0;
    while (g.start > 0 && changed_[g.start - 1]) --g.start;
    return true;
  }

 private:
  Ids ids_;
  std::vector<uint8_t>& changed_;
};

// Slides the groups of one side as the header describes, the other side's groups kept in step.
void compact_side(Side self, Side other) {
  Group g = self.first(), go = other.first();
  while (true) {
    if (g.end != g.start) {
      const size_t found_end = g.end, found_size = g.end - g.start;
      size_t size;
      std::optional<size_t> end_beside_other;  // lowest end at which an other-side change is here
      do {
        size = g.end - g.start;
        end_beside_other.reset();
        while (self.slide_up(g)) other.previous(go);
        if (go.end > go.start) end_beside_other = g.end;
        while (self.slide_down(g)) {
          other.next(go);
          if (go.end > go.start) end_beside_other = g.end;
        }
      } while (size != g.end - g.start);
      if (end_beside_other) {
        while (g.end > *end_beside_other) {
          self.slide_up(g);
          other.previous(go);
        }
      } else if (g.end - g.start == found_size) {
        // Joined nothing: back to where the search put it.
        while (g.end > found_end) {
          self.slide_up(g);
          other.previous(go);
        }
      }
    }
    if (!self.next(g)) break;
    other.next(go);
  }
}

void Differ::compact() {
  compact_side(Side(a_, a_changed_), Side(b_, b_changed_));
  compact_side(Side(b_, b_changed_), Side(a_, a_changed_));
}

std::vector<DiffRun> Differ::runs() const {
  std::vector<DiffRun> out;
  const size_t n = a_.size(), m = b_.size();
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    DiffRun run{DiffTag::kEqual, i, i, j, j};
    if (i < n && j < m && !a_changed_[i] && !b_changed_[j]) {
      while (i < n && j < m && !a_changed_[i] && !b_changed_[j]) ++i, ++j;
    } else {
      while (i < n && a_changed_[i]) ++i;
      while (j < m && b_changed_[j]) ++j;
      run.tag = run.old_start == i ? DiffTag::kInsert : run.new_start == j ? DiffTag::kDelete : DiffTag::kReplace;
    }
    run.old_end = i;
    run.new_end = j;
    out.push_back(run);
  }
  return out;
}

}  // namespace

std::vector<DiffRun> diff_ids(DiffAlgorithm algorithm, std::span<const uint32_t> old_ids,
                              std::span<const uint32_t> new_ids) {
  Differ differ(old_ids, new_ids);
  Region all{0, old_ids.size(), 0, new_ids.size()};
  if (algorithm == DiffAlgorithm::kPatience) differ.patience(all);
  else differ.myers(all);
  differ.compact();
  return differ.runs();
}

}  // namespace vornelith::semantic_diff

#include "semantic_diff/tree_matcher.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace vornelith::semantic_diff {

bool Matching::add(NodeId old_node, NodeId new_node) {
  if (old_node == kNoNode || new_node == kNoNode || has_old(old_node) || has_new(new_node)) return false;
  if (old_node >= new_of_old_.size()) new_of_old_.resize(old_node + 1, kNoNode);
  if (new_node >= old_of_new_.size()) old_of_new_.resize(new_node + 1, kNoNode);
  new_of_old_[old_node] = new_node;
  old_of_new_[new_node] = old_node;
  pairs_.emplace_back(old_node, new_node);
  return true;
}

namespace {

// Children lists longer than this product are not aligned by LCS in the recovery (the table
// would not fit in memory); the histogram step still pairs them.
constexpr uint64_t kMaxLcsCells = uint64_t{1} << 22;

// Classes of isomorphic subtrees with more candidate pairs than this are not ranked.
constexpr uint64_t kMaxAmbiguousPairs = uint64_t{1} << 14;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Labels as small integers, shared by both trees so they compare across them.
class LabelTable {
 public:
  uint32_t intern(std::string_view label) {
    auto [it, inserted] = ids_.emplace(label, static_cast<uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// What the matcher needs of one tree, computed once, without recursion.
struct TreeInfo {
  TreeInfo(const MatchTree& t, LabelTable& labels) : tree(t) {
    const size_t n = t.size();
    order = t.preorder();
    pre.assign(n, 0);
    size.assign(n, 1);
    height.assign(n, 1);
    pos_in_parent.assign(n, 0);
    label.assign(n, 0);
    shape.assign(n, 0);
    for (uint32_t i = 0; i < order.size(); ++i) pre[order[i]] = i;
    // The tree's own label ids, renumbered so that both trees share one numbering.
    std::vector<uint32_t> shared(t.label_count());
    for (LabelId l = 0; l < shared.size(); ++l) shared[l] = labels.intern(t.label_name(l));
    for (NodeId id : order) {
      label[id] = shared[t.label_id(id)];
      const auto& kids = t.children(id);
      for (uint32_t k = 0; k < kids.size(); ++k) pos_in_parent[kids[k]] = k;
    }
    // Children come after their parent in pre-order: walking it backwards sees them first.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const NodeId id = *it;
      uint64_t s = mix(label[id], t.children(id).size());
      for (NodeId c : t.children(id)) {
        size[id] += size[c];
        height[id] = std::max(height[id], height[c] + 1);
        s = mix(s, shape[c]);
      }
      shape[id] = s;
    }
    has_text = t.has_source();
  }

  bool in_subtree(NodeId node, NodeId of) const { return pre[node] > pre[of] && pre[node] < pre[of] + size[of]; }

  const MatchTree& tree;
  std::vector<NodeId> order;
  std::vector<uint32_t> pre;
  std::vector<uint32_t> size;
  std::vector<uint32_t> height;
  std::vector<uint32_t> pos_in_parent;
  std::vector<uint32_t> label;
  std::vector<uint64_t> shape;  // hash of labels and child counts, a filter for same_shape
  bool has_text = false;
};

// Same labels and child counts, node by node in pre-order.
bool same_shape(const TreeInfo& a, NodeId x, const TreeInfo& b, NodeId y) {
  if (a.size[x] != b.size[y]) return false;
  const uint32_t px = a.pre[x], py = b.pre[y];
  for (uint32_t k = 0; k < a.size[x]; ++k) {
    const NodeId nx = a.order[px + k], ny = b.order[py + k];
    if (a.label[nx] != b.label[ny] || a.tree.children(nx).size() != b.tree.children(ny).size()) return false;
  }
  return true;
}

// Same text with whitespace runs folded; where either side has no source, the same leaf values.
bool same_text(const TreeInfo& a, NodeId x, const TreeInfo& b, NodeId y) {
  if (a.has_text && b.has_text && a.tree.range(x) && b.tree.range(y)) {
    return folded_text_equal(a.tree.text(x), b.tree.text(y));
  }
  const uint32_t px = a.pre[x], py = b.pre[y];
  for (uint32_t k = 0; k < a.size[x]; ++k) {
    if (a.tree.value(a.order[px + k]) != b.tree.value(b.order[py + k])) return false;
  }
  return true;
}

bool isomorphic(const TreeInfo& a, NodeId x, const TreeInfo& b, NodeId y) {
  return a.label[x] == b.label[y] && a.size[x] == b.size[y] && a.tree.hash(x) == b.tree.hash(y) &&
         same_shape(a, x, b, y) && same_text(a, x, b, y);
}

bool isostructural(const TreeInfo& a, NodeId x, const TreeInfo& b, NodeId y) {
  return a.shape[x] == b.shape[y] && same_shape(a, x, b, y);
}

// Pre-order positions of matched nodes: which are set, and the next set one from a position.
class PositionSet {
 public:
  explicit PositionSet(size_t n) : words_((n + 63) / 64, 0) {}
  void insert(uint32_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  // The first set position at or after `from`, or UINT32_MAX.
  uint32_t next(uint32_t from) const {
    size_t w = from >> 6;
    if (w >= words_.size()) return UINT32_MAX;
    uint64_t bits = words_[w] & (~uint64_t{0} << (from & 63));
    while (bits == 0) {
      if (++w == words_.size()) return UINT32_MAX;
      bits = words_[w];
    }
    return static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
  }

 private:
  std::vector<uint64_t> words_;
};

// Candidate subtrees of one height, tallest first.
class HeightQueue {
 public:
  HeightQueue(const TreeInfo& info, uint32_t min_height) : info_(info), min_height_(min_height) {
    uint32_t max_height = 0;
    for (uint32_t h : info.height) max_height = std::max(max_height, h);
    buckets_.resize(max_height + 1);
  }
  void push(NodeId n) {
    const uint32_t h = info_.height[n];
    if (h < min_height_) return;
    buckets_[h].push_back(n);
    top_ = std::max(top_, h);
  }
  void open(NodeId n) {
    for (NodeId c : info_.tree.children(n)) push(c);
  }
  // Height of the tallest waiting subtree, 0 when none waits.
  uint32_t peek() {
    while (top_ > 0 && buckets_[top_].empty()) --top_;
    return top_;
  }
  std::vector<NodeId> pop() {
    std::vector<NodeId> out;
    out.swap(buckets_[peek()]);
    return out;
  }

 private:
  const TreeInfo& info_;
  uint32_t min_height_;
  std::vector<std::vector<NodeId>> buckets_;
  uint32_t top_ = 0;
};

class Matcher {
 public:
  Matcher(const MatchTree& old_tree, const MatchTree& new_tree, const MatcherOptions& options)
      : a_(old_tree, labels_), b_(new_tree, labels_), options_(options),
        matching_(old_tree.size(), new_tree.size()), mapped_old_(old_tree.size()), mapped_new_(new_tree.size()) {}

  Matching run() {
    if (a_.tree.empty() || b_.tree.empty()) return std::move(matching_);
    top_down();
    bottom_up();
    return std::move(matching_);
  }

 private:
  void add(NodeId x, NodeId y) {
    if (matching_.add(x, y)) {
      mapped_old_.insert(a_.pre[x]);
      mapped_new_.insert(b_.pre[y]);
    }
  }

  // Pairs two subtrees of the same shape node by node.
  void add_recursively(NodeId x, NodeId y) {
    const uint32_t px = a_.pre[x], py = b_.pre[y];
    for (uint32_t k = 0; k < a_.size[x] && k < b_.size[y]; ++k) add(a_.order[px + k], b_.order[py + k]);
  }

  static bool range_free(const PositionSet& mapped, uint32_t first, uint32_t count) {
    return mapped.next(first) >= first + count;
  }
  bool old_subtree_free(NodeId x) const { return range_free(mapped_old_, a_.pre[x], a_.size[x]); }
  bool new_subtree_free(NodeId y) const { return range_free(mapped_new_, b_.pre[y], b_.size[y]); }

  // Matched descendants of an old node, in pre-order.
  std::vector<NodeId> mapped_descendants(NodeId x) const {
    std::vector<NodeId> out;
    const uint32_t end = a_.pre[x] + a_.size[x];
    for (uint32_t p = mapped_old_.next(a_.pre[x] + 1); p < end; p = mapped_old_.next(p + 1)) out.push_back(a_.order[p]);
    return out;
  }

  // Dice coefficient of two containers over their matched descendants.
  double dice(NodeId x, NodeId y) const {
    const uint32_t total = (a_.size[x] - 1) + (b_.size[y] - 1);
    if (total == 0) return 0.0;
    uint32_t common = 0;
    for (NodeId d : mapped_descendants(x)) {
      if (b_.in_subtree(matching_.new_for(d), y)) ++common;
    }
    return 2.0 * common / total;
  }

  // --- Top-down: greedy matching of isomorphic subtrees, tallest first.

  struct IsoClass {
    NodeId rep;
    bool rep_is_old;
    std::vector<NodeId> olds;
    std::vector<NodeId> news;
  };

  void top_down() {
    HeightQueue qa(a_, options_.min_height), qb(b_, options_.min_height);
    qa.push(a_.tree.root());
    qb.push(b_.tree.root());
    std::vector<IsoClass> found;  // classes with members on both sides, in the order found
    std::vector<char> old_waiting(a_.tree.size(), 0), new_waiting(b_.tree.size(), 0);
    while (true) {
      check_budget();
      const uint32_t ha = qa.peek(), hb = qb.peek();
      if (std::min(ha, hb) < std::max<uint32_t>(options_.min_height, 1)) break;
      if (ha != hb) {
        if (ha > hb) {
          for (NodeId n : qa.pop()) qa.open(n);
        } else {
          for (NodeId n : qb.pop()) qb.open(n);
        }
        continue;
      }
      const auto olds = qa.pop();
      const auto news = qb.pop();
      // Subtrees with an isomorphic partner wait for the selection below; the others are opened.
      for (auto& c : classify(olds, news)) {
        if (c.olds.empty() || c.news.empty()) continue;
        for (NodeId n : c.olds) old_waiting[n] = 1;
        for (NodeId n : c.news) new_waiting[n] = 1;
        found.push_back(std::move(c));
      }
      for (NodeId n : olds) {
        if (!old_waiting[n]) qa.open(n);
      }
      for (NodeId n : news) {
        if (!new_waiting[n]) qb.open(n);
      }
    }

    // Unique pairs first, then the ambiguous ones by rank.
    std::vector<std::pair<NodeId, NodeId>> ambiguous;
    for (const auto& c : found) {
      if (c.olds.size() == 1 && c.news.size() == 1) {
        add_recursively(c.olds[0], c.news[0]);
      }
    }
    for (const auto& c : found) {
      if (c.olds.size() == 1 && c.news.size() == 1) continue;
      // Ranking every pair of a large class costs its square (a common name repeated all
      // over a changed file); such a class is left to the bottom-up phase, whose recovery pairs
      // equal children of matched containers in order.
      if (uint64_t{c.olds.size()} * c.news.size() > kMaxAmbiguousPairs) continue;
      for (NodeId x : c.olds) {
        for (NodeId y : c.news) ambiguous.emplace_back(x, y);
      }
    }
    for (const auto& [x, y] : rank(ambiguous)) {
      if (!matching_.has_old(x) && !matching_.has_new(y)) add_recursively(x, y);
    }
  }

  // Groups one height's subtrees of both trees into classes of isomorphic ones.
  std::vector<IsoClass> classify(const std::vector<NodeId>& olds, const std::vector<NodeId>& news) const {
    struct Key {
      uint32_t label;
      uint32_t size;
      uint64_t hash;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      size_t operator()(const Key& k) const { return mix(mix(k.hash, k.label), k.size); }
    };
    std::vector<IsoClass> classes;
    std::unordered_map<Key, std::vector<size_t>, KeyHash> by_key;
    auto place = [&](const TreeInfo& info, NodeId n, bool is_old) {
      auto& candidates = by_key[Key{info.label[n], info.size[n], info.tree.hash(n)}];
      for (size_t ci : candidates) {
        auto& c = classes[ci];
        const TreeInfo& rep_info = c.rep_is_old ? a_ : b_;
        if (isomorphic(rep_info, c.rep, info, n)) {
          (is_old ? c.olds : c.news).push_back(n);
          return;
        }
      }
      candidates.push_back(classes.size());
      IsoClass c{n, is_old, {}, {}};
      (is_old ? c.olds : c.news).push_back(n);
      classes.push_back(std::move(c));
    };
    for (NodeId n : olds) place(a_, n, true);
    for (NodeId n : news) place(b_, n, false);
    return classes;
  }

  // Ranks ambiguous pairs: parents most alike first (Dice over the matching so far), then the
  // closer position among siblings, then the closer relative position in the whole tree. Pairs
  // whose parents share no matched descendant are dropped: nothing but position speaks for
  // them (a guess that pairs copies across unrelated places once code is reordered), and the
  // bottom-up phase pairs such copies inside the containers it matches.
  std::vector<std::pair<NodeId, NodeId>> rank(const std::vector<std::pair<NodeId, NodeId>>& pairs) const {
    struct Ranked {
      double parent_dice;
      uint32_t sibling_distance;
      uint64_t position_distance;
      NodeId x, y;
    };
    std::unordered_map<uint64_t, double> dice_cache;
    const uint64_t na = a_.tree.size(), nb = b_.tree.size();
    std::vector<Ranked> ranked;
    ranked.reserve(pairs.size());
    for (const auto& [x, y] : pairs) {
      const NodeId px = a_.tree.parent(x), py = b_.tree.parent(y);
      double d = 0.0;
      if (px != kNoNode && py != kNoNode) {
        const uint64_t key = (uint64_t{px} << 32) | py;
        auto it = dice_cache.find(key);
        if (it == dice_cache.end()) it = dice_cache.emplace(key, dice(px, py)).first;
        d = it->second;
      }
      const uint32_t sx = a_.pos_in_parent[x], sy = b_.pos_in_parent[y];
      const uint64_t rx = a_.pre[x] * nb, ry = b_.pre[y] * na;
      ranked.push_back(Ranked{d, sx > sy ? sx - sy : sy - sx, rx > ry ? rx - ry : ry - rx, x, y});
    }
    std::sort(ranked.begin(), ranked.end(), [&](const Ranked& l, const Ranked& r) {
      if (l.parent_dice != r.parent_dice) return l.parent_dice > r.parent_dice;
      if (l.sibling_distance != r.sibling_distance) return l.sibling_distance < r.sibling_distance;
      if (l.position_distance != r.position_distance) return l.position_distance < r.position_distance;
      if (a_.pre[l.x] != a_.pre[r.x]) return a_.pre[l.x] < a_.pre[r.x];
      return b_.pre[l.y] < b_.pre[r.y];
    });
    std::vector<std::pair<NodeId, NodeId>> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) {
      if (r.parent_dice > 0.0) out.emplace_back(r.x, r.y);
    }
    return out;
  }

  // --- Bottom-up: containers matched by the Dice coefficient of their matched descendants.

  void bottom_up() {
    const NodeId root_a = a_.tree.root(), root_b = b_.tree.root();
    std::vector<uint32_t> visited(b_.tree.size(), 0);
    uint32_t stamp = 0;
    for (NodeId t : a_.tree.postorder()) {
      check_budget();
      if (t == root_a) break;
      if (matching_.has_old(t) || a_.tree.is_leaf(t)) continue;
      const auto seeds_old = mapped_descendants(t);
      if (seeds_old.empty()) continue;
      // Partners of the matched descendants, and their pre-order positions for counting.
      std::vector<NodeId> seeds;
      std::vector<uint32_t> seed_pre;
      seeds.reserve(seeds_old.size());
      for (NodeId d : seeds_old) {
        seeds.push_back(matching_.new_for(d));
        seed_pre.push_back(b_.pre[seeds.back()]);
      }
      std::sort(seed_pre.begin(), seed_pre.end());
      const double desc_t = a_.size[t] - 1;
      const double most_common = static_cast<double>(seeds.size());
      ++stamp;
      NodeId best = kNoNode;
      double best_sim = -1.0;
      for (NodeId seed : seeds) {
        NodeId c = seed;
        while (b_.tree.parent(c) != kNoNode) {
          const NodeId p = b_.tree.parent(c);
          if (visited[p] == stamp) break;
          visited[p] = stamp;
          const double desc_p = b_.size[p] - 1;
          if (b_.label[p] == a_.label[t] && !matching_.has_new(p) && p != root_b) {
            const uint32_t lo = b_.pre[p], hi = b_.pre[p] + b_.size[p];
            const auto common = std::lower_bound(seed_pre.begin(), seed_pre.end(), hi) -
                                std::upper_bound(seed_pre.begin(), seed_pre.end(), lo);
            const double sim = 2.0 * static_cast<double>(common) / (desc_t + desc_p);
            if (sim > best_sim && sim >= options_.similarity_threshold) {
              best_sim = sim;
              best = p;
            }
          }
          // Every ancestor of p is larger, so none can beat the best so far once this bound
          // cannot: stop climbing.
          if (best != kNoNode && 2.0 * most_common / (desc_t + desc_p + 1) <= best_sim) break;
          c = p;
        }
      }
      if (best != kNoNode) {
        last_chance_match(t, best);
        add(t, best);
      }
    }
    if (!matching_.has_old(root_a) && !matching_.has_new(root_b)) add(root_a, root_b);
    if (matching_.contains(root_a, root_b)) last_chance_match(root_a, root_b);
  }

  // --- Recovery among the children of a matched container pair, descending into each pair of
  // children it makes (an explicit stack, in the order a recursive walk would take).

  template <typename Equal>
  void lcs_match(NodeId x, NodeId y, Equal&& equal) {
    std::vector<NodeId> xs, ys;
    for (NodeId c : a_.tree.children(x)) {
      if (!matching_.has_old(c)) xs.push_back(c);
    }
    for (NodeId c : b_.tree.children(y)) {
      if (!matching_.has_new(c)) ys.push_back(c);
    }
    if (xs.empty() || ys.empty()) return;
    if (uint64_t{xs.size() + 1} * (ys.size() + 1) > kMaxLcsCells) return;
    const size_t w = ys.size() + 1;
    std::vector<uint32_t> len((xs.size() + 1) * w, 0);
    for (size_t i = 0; i < xs.size(); ++i) {
      for (size_t j = 0; j < ys.size(); ++j) {
        len[(i + 1) * w + j + 1] = equal(xs[i], ys[j]) ? len[i * w + j] + 1
                                                      : std::max(len[(i + 1) * w + j], len[i * w + j + 1]);
      }
    }
    std::vector<std::pair<NodeId, NodeId>> common;
    for (size_t i = xs.size(), j = ys.size(); i != 0 && j != 0;) {
      if (len[i * w + j] == len[(i - 1) * w + j]) {
        --i;
      } else if (len[i * w + j] == len[i * w + j - 1]) {
        --j;
      } else {
        common.emplace_back(xs[i - 1], ys[j - 1]);
        --i;
        --j;
      }
    }
    std::reverse(common.begin(), common.end());
    for (const auto& [cx, cy] : common) {
      if (old_subtree_free(cx) && new_subtree_free(cy)) add_recursively(cx, cy);
    }
  }

  // Unmatched children of x and y that are alone with their label on both sides, in the order of
  // the old children.
  std::vector<std::pair<NodeId, NodeId>> histogram_pairs(NodeId x, NodeId y) const {
    std::vector<uint32_t> label_order;
    std::unordered_map<uint32_t, std::pair<std::vector<NodeId>, std::vector<NodeId>>> groups;
    for (NodeId c : a_.tree.children(x)) {
      if (matching_.has_old(c)) continue;
      auto [it, inserted] = groups.try_emplace(a_.label[c]);
      if (inserted) label_order.push_back(a_.label[c]);
      it->second.first.push_back(c);
    }
    for (NodeId c : b_.tree.children(y)) {
      if (matching_.has_new(c)) continue;
      auto it = groups.find(b_.label[c]);
      if (it != groups.end()) it->second.second.push_back(c);
    }
    std::vector<std::pair<NodeId, NodeId>> out;
    for (uint32_t l : label_order) {
      const auto& [xs, ys] = groups[l];
      if (xs.size() == 1 && ys.size() == 1) out.emplace_back(xs[0], ys[0]);
    }
    return out;
  }

  void last_chance_match(NodeId x, NodeId y) {
    struct Frame {
      std::vector<std::pair<NodeId, NodeId>> pairs;
      size_t next = 0;
    };
    auto enter = [&](NodeId fx, NodeId fy) {
      lcs_match(fx, fy, [&](NodeId cx, NodeId cy) { return isomorphic(a_, cx, b_, cy); });
      lcs_match(fx, fy, [&](NodeId cx, NodeId cy) { return isostructural(a_, cx, b_, cy); });
      return Frame{histogram_pairs(fx, fy), 0};
    };
    std::vector<Frame> stack;
    stack.push_back(enter(x, y));
    while (!stack.empty()) {
      check_budget();
      Frame& top = stack.back();
      if (top.next == top.pairs.size()) {
        stack.pop_back();
        continue;
      }
      const auto [cx, cy] = top.pairs[top.next++];
      if (matching_.has_old(cx) || matching_.has_new(cy)) continue;
      add(cx, cy);
      stack.push_back(enter(cx, cy));  // `top` is not used past this point
    }
  }

  LabelTable labels_;
  TreeInfo a_, b_;
  MatcherOptions options_;
  Matching matching_;
  PositionSet mapped_old_;  // pre-order positions of matched nodes
  PositionSet mapped_new_;
};

}  // namespace

Matching match_trees(const MatchTree& old_tree, const MatchTree& new_tree, const MatcherOptions& options) {
  return Matcher(old_tree, new_tree, options).run();
}

}  // namespace vornelith::semantic_diff

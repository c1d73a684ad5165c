#include "semantic_diff/matching_refinement.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vornelith::semantic_diff {

namespace {

std::string_view label_base(std::string_view label) { return label.substr(0, label.find(':')); }

// A leaf's (label, value) as one key; value-less leaves read as the empty text.
struct LeafKey {
  std::string_view label;
  std::string_view value;
  bool operator==(const LeafKey&) const = default;
};
struct LeafKeyHash {
  size_t operator()(const LeafKey& k) const {
    size_t h = std::hash<std::string_view>()(k.label);
    return h ^ (std::hash<std::string_view>()(k.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

LeafKey key_of(const MatchTree& tree, NodeId id) {
  const auto& v = tree.value(id);
  return {tree.label(id), v ? std::string_view(*v) : std::string_view()};
}

std::unordered_set<LeafKey, LeafKeyHash> free_leaves(const MatchTree& tree, const Matching& m, bool old_side) {
  std::unordered_set<LeafKey, LeafKeyHash> out;
  for (NodeId id = 0; id < tree.size(); ++id) {
    bool matched = old_side ? m.has_old(id) : m.has_new(id);
    if (tree.is_leaf(id) && !matched && tree.value(id)) out.insert(key_of(tree, id));
  }
  return out;
}

Matching rebuilt_without(const Matching& m, const std::vector<bool>& drop, size_t old_size, size_t new_size) {
  Matching out(old_size, new_size);
  for (size_t k = 0; k < m.pairs().size(); ++k)
    if (!drop[k]) out.add(m.pairs()[k].first, m.pairs()[k].second);
  return out;
}

}  // namespace

// Refinement A: a leaf paired with a changed leaf while an identical copy sits free on the other
// side (or whose surroundings do not match) is set free, as is an inner pair with different
// content whose parents both went unmatched.
Matching drop_doubtful_pairs(Matching m, const MatchTree& old_tree, const MatchTree& new_tree) {
  for (;;) {
    auto new_free = free_leaves(new_tree, m, false);
    auto old_free = free_leaves(old_tree, m, true);
    std::vector<bool> drop(m.pairs().size(), false);
    bool any = false;
    for (size_t k = 0; k < m.pairs().size(); ++k) {
      auto [a, b] = m.pairs()[k];
      bool a_leaf = old_tree.is_leaf(a), b_leaf = new_tree.is_leaf(b);
      NodeId pa = old_tree.parent(a), pb = new_tree.parent(b);
      bool has_pa = pa != kNoNode, has_pb = pb != kNoNode;
      bool neither_parent_matched = !(has_pa && m.has_old(pa)) && !(has_pb && m.has_new(pb));
      bool remove = false;
      if (!a_leaf && !b_leaf) {
        remove = old_tree.hash(a) != new_tree.hash(b) && has_pa && has_pb && neither_parent_matched;
      } else if (a_leaf && b_leaf && old_tree.value(a) != new_tree.value(b)) {
        remove = has_pa != has_pb ||
                 (has_pa && has_pb && label_base(old_tree.label(pa)) != label_base(new_tree.label(pb))) ||
                 (has_pa && has_pb && neither_parent_matched) || new_free.contains(key_of(old_tree, a)) ||
                 old_free.contains(key_of(new_tree, b));
      }
      if (remove) {
        drop[k] = true;
        any = true;
      }
    }
    if (!any) return m;
    m = rebuilt_without(m, drop, old_tree.size(), new_tree.size());
  }
}

// Refinement B: under each matched inner pair, free leaves of equal label and text are paired,
// the first free new one with the last free old one.
void pair_identical_free_siblings(Matching& m, const MatchTree& old_tree, const MatchTree& new_tree) {
  std::vector<std::pair<NodeId, NodeId>> snapshot;
  for (auto [a, b] : m.pairs())
    if (!old_tree.is_leaf(a) && !new_tree.is_leaf(b)) snapshot.emplace_back(a, b);
  for (auto [a, b] : snapshot) {
    std::unordered_map<LeafKey, std::vector<NodeId>, LeafKeyHash> groups;
    for (NodeId c : old_tree.children(a))
      if (old_tree.is_leaf(c) && !m.has_old(c) && old_tree.value(c)) groups[key_of(old_tree, c)].push_back(c);
    if (groups.empty()) continue;
    for (NodeId c : new_tree.children(b)) {
      if (!new_tree.is_leaf(c) || m.has_new(c) || !new_tree.value(c)) continue;
      auto it = groups.find(key_of(new_tree, c));
      if (it == groups.end() || it->second.empty()) continue;
      NodeId old_leaf = it->second.back();
      it->second.pop_back();
      m.add(old_leaf, c);
    }
  }
}

}  // namespace vornelith::semantic_diff

#pragma once
// The tree matcher: pairs the nodes of an old and a new match tree (GumTree: greedy top-down
// matching of isomorphic subtrees, then bottom-up matching of containers by the Dice coefficient
// of their matched descendants, with a last-chance recovery among the children of each matched
// container pair). Deterministic: no result depends on the iteration order of a hash table.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "semantic_diff/match_tree.hpp"

namespace vornelith::semantic_diff {

// Pairs (old node, new node), each node in at most one pair. Answers a node's partner in
// constant time and keeps its pairs in the order they were added.
class Matching {
 public:
  Matching() = default;
  Matching(size_t old_size, size_t new_size) : new_of_old_(old_size, kNoNode), old_of_new_(new_size, kNoNode) {}

  // Adds the pair; false, changing nothing, when either node is already matched.
  bool add(NodeId old_node, NodeId new_node);

  bool has_old(NodeId old_node) const { return new_for(old_node) != kNoNode; }
  bool has_new(NodeId new_node) const { return old_for(new_node) != kNoNode; }
  // The partner, or kNoNode.
  NodeId new_for(NodeId old_node) const {
    return old_node < new_of_old_.size() ? new_of_old_[old_node] : kNoNode;
  }
  NodeId old_for(NodeId new_node) const {
    return new_node < old_of_new_.size() ? old_of_new_[new_node] : kNoNode;
  }
  bool contains(NodeId old_node, NodeId new_node) const {
    return new_node != kNoNode && new_for(old_node) == new_node;
  }

  // In the order they were added.
  const std::vector<std::pair<NodeId, NodeId>>& pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<NodeId> new_of_old_;
  std::vector<NodeId> old_of_new_;
  std::vector<std::pair<NodeId, NodeId>> pairs_;
};

struct MatcherOptions {
  // Subtrees at least this high (a leaf is 1) take part in the top-down phase.
  uint32_t min_height = 1;
  // A container qualifies in the bottom-up phase when its Dice coefficient reaches this.
  double similarity_threshold = 0.0;
};

// Two subtrees are isomorphic when their roots have the same label, size and content hash, and
// comparing confirms it: the same shape (labels and child counts in pre-order) and the same text
// (whitespace runs folded; leaf values where the trees carry no source).
//
// A subtree isomorphic to several on the other side is paired by rank: the pair whose parents
// share the most matched descendants (Dice) first, then the closer positions; pairs whose parents
// share none, and classes of more than 16384 candidate pairs, are left to the bottom-up phase.
//
// Matching order: top-down pairs (unique ones in the order found, tallest first, then the
// ambiguous ones by rank), then bottom-up pairs in post-order of the old tree, the roots last.
Matching match_trees(const MatchTree& old_tree, const MatchTree& new_tree, const MatcherOptions& options = {});

}  // namespace vornelith::semantic_diff

#pragma once
// Byte ranges of the nodes of a match tree converted from a parse, by node id, and the tree's
// pre-order, laid out once per tree and call so that the many lookups and walks of the row layout
// are plain indexing. Conversion numbers the nodes in pre-order and records each one's range, so
// these are the ranges the named-node index of the parse gives.

#include <cstdint>
#include <optional>
#include <vector>

#include "semantic_diff/match_tree.hpp"

namespace vornelith::semantic_diff {

using Span = ByteRange;

class NodeSpans {
 public:
  explicit NodeSpans(const MatchTree& tree);
  // None for a node without a range.
  std::optional<Span> operator()(NodeId id) const {
    if (id >= spans_.size() || !has_[id]) return std::nullopt;
    return spans_[id];
  }
  // Every node reachable from the root, a node before its children's subtrees.
  const std::vector<NodeId>& preorder() const { return preorder_; }

 private:
  std::vector<Span> spans_;
  std::vector<bool> has_;
  std::vector<NodeId> preorder_;
};

}  // namespace vornelith::semantic_diff

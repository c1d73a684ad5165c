#include "semantic_diff/node_spans.hpp"

namespace vornelith::semantic_diff {

NodeSpans::NodeSpans(const MatchTree& tree)
    : spans_(tree.size()), has_(tree.size(), false), preorder_(tree.preorder()) {
  for (NodeId id = 0; id < tree.size(); ++id) {
    if (const std::optional<ByteRange>& r = tree.range(id)) {
      spans_[id] = *r;
      has_[id] = true;
    }
  }
}

}  // namespace vornelith::semantic_diff

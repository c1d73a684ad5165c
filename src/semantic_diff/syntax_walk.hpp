#pragma once
// A pre-order walk over the nodes below one node of a parse: the nodes a tree cursor reaches by
// going to first children and next siblings (named and anonymous; hidden nodes looked through,
// aliases applied), each the same TSNode the cursor would give. It reads the runtime's own node
// records, one step per child, where a cursor finds its place again from the parent at every
// step: stepping a cursor was half the time of converting a large parse to a match tree.

#include <tree_sitter/api.h>

#include <cstdint>
#include <vector>

namespace vornelith::semantic_diff {

class SyntaxWalk {
 public:
  // Starts at `node`, which the walk itself does not visit.
  explicit SyntaxWalk(TSNode node);

  // Moves to the current node's first child when `descend` and it has one, else to the node that
  // follows the current one's subtree; false once no node below the start is left (and from then
  // on, with node() null).
  bool next(bool descend);

  TSNode node() const { return node_; }
  // Levels below the start: its children are at depth 1.
  uint32_t depth() const { return depth_; }
  // What ts_node_symbol, ts_node_is_named, ts_node_end_byte, ts_node_child_count and
  // ts_node_named_child_count give for node(), read off the record the walk has at hand.
  TSSymbol symbol() const;
  bool named() const;
  uint32_t end_byte() const;
  uint32_t child_count() const;
  uint32_t named_child_count() const;

 private:
  // The children of one node, visible or hidden, being read.
  struct Frame {
    const void* parent;  // the runtime's record of the node
    uint32_t index;
    uint32_t structural_index;  // among the children that are not extras (aliases count these)
    uint32_t byte, row, column;  // where the child at `index` starts (after its padding)
    uint32_t depth;              // of the visible children
  };
  void push(const void* subtree, uint32_t byte, uint32_t row, uint32_t column, uint32_t depth);

  std::vector<Frame> stack_;
  TSNode node_;
  uint32_t depth_ = 0;
};

}  // namespace vornelith::semantic_diff

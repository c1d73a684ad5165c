#pragma once
// The edit script between two match trees under a matching (Chawathe et al.): the inserts,
// deletes, moves and updates that turn the old tree into the new one. Deterministic.

#include <cstdint>
#include <vector>

#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace vornelith::semantic_diff {

enum class EditActionKind { Insert, Delete, Update, Move };

struct EditAction {
  EditActionKind kind = EditActionKind::Insert;
  // Delete, update, move: the old node.
  NodeId old_node = kNoNode;
  // Insert: the inserted new node (its label is the new tree's). Update, move: the old node's
  // counterpart in the new tree (an update's new value is that node's value).
  NodeId new_node = kNoNode;
  // Insert, move: the new node's parent in the new tree (kNoNode for the new root).
  NodeId new_parent = kNoNode;
  // Insert, move: the index among that parent's children at this point of the script.
  uint32_t position = 0;

  friend bool operator==(const EditAction&, const EditAction&) = default;
};

// Script order: a breadth-first walk of the new tree yields the inserts, updates and moves
// (each node's children aligned as it is reached), then the deletes in post-order of the old
// tree as the script left it. Matched nodes whose values differ give an update; a matched node
// whose partner sits under another parent, or out of order among its matched siblings, a move.
std::vector<EditAction> compute_edit_script(const MatchTree& old_tree, const MatchTree& new_tree,
                                            const Matching& matching);

// Matching and script together, with the default matcher settings.
struct TreeDiff {
  Matching matching;
  std::vector<EditAction> actions;
};
TreeDiff diff_trees(const MatchTree& old_tree, const MatchTree& new_tree, const MatcherOptions& options = {});

}  // namespace vornelith::semantic_diff

#pragma once
// Two passes over the tree matcher's pairs before the edit script is derived, so that a renamed
// leaf is not paired with a changed one while its identical copy sits unmatched.

#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace vornelith::semantic_diff {

// Drops doubtful pairs, repeated until a round drops nothing: inner nodes of different content
// whose parents both went unmatched, and leaves of different values that sit under differently
// kinded or unmatched parents, under a parent on one side only, or whose value is also free on
// the other side. Keeps the order of the pairs that stay.
Matching drop_doubtful_pairs(Matching matching, const MatchTree& old_tree, const MatchTree& new_tree);

// Under each matched pair of inner nodes, pairs free leaf children of equal label and value: the
// first free new one with the last free old one, the second with the last but one, and so on.
void pair_identical_free_siblings(Matching& matching, const MatchTree& old_tree, const MatchTree& new_tree);

}  // namespace vornelith::semantic_diff

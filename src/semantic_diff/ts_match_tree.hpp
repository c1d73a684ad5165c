#pragma once
// From a tree-sitter parse to a match tree, and back from match-tree nodes to byte ranges.
//
// Kept nodes: the root, and below it every named node reached through named nodes only, in
// source order; anonymous nodes (punctuation, keywords) and everything below them are left out.
// A kept node with a named child is inner; one without is a leaf whose value is its whole text
// (a string literal keeps its quotes). Nodes are created in pre-order, so a node's id is its
// pre-order position, which is also its index among the named tree-sitter nodes in pre-order.

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {

class LineScopes;

// The match tree of a parse of `source`. The tree keeps a copy of the source and every node's
// byte range. Walks with a cursor, without recursion; with `scopes`, gathers the line scopes in
// the same walk.
MatchTree tree_sitter_to_match_tree(const SyntaxTree& tree, std::string_view source, LineScopes* scopes = nullptr);
MatchTree tree_sitter_to_match_tree(TSNode root, std::string_view source, LineScopes* scopes = nullptr);

// Appends the kept descendants of `node` below the match-tree node `id` (which stands for it).
void build_children(MatchTree& tree, NodeId id, TSNode node, std::string_view source);

// The node's label: its kind, or for declaration-like kinds the kind, ':' and the text of the
// node naming it ("function_item:parse", "pair:\"key\"", "jsx_element:Button").
std::string composite_node_kind(TSNode node, std::string_view source);

// The node's text, invalid UTF-8 replaced by U+FFFD.
std::string node_text(std::string_view source, TSNode node);

// Appends the range of every named node at or below `node`, in pre-order (anonymous nodes are
// walked through).
void collect_ts_ranges_by_dfs(TSNode node, std::vector<ByteRange>& out);

// The byte range of each match-tree node, through its pre-order position among the named nodes
// of the parse it came from.
class TsRangeCache {
 public:
  TsRangeCache() = default;
  TsRangeCache(const SyntaxTree& tree, const MatchTree& match_tree);
  TsRangeCache(TSNode root, const MatchTree& match_tree);

  // None when the node is not in the tree or its position lies past the ranges.
  std::optional<ByteRange> lookup(NodeId id) const;
  const std::vector<ByteRange>& ranges() const { return ranges_; }

 private:
  std::vector<ByteRange> ranges_;
  std::unordered_map<NodeId, uint32_t> index_;
};

}  // namespace vornelith::semantic_diff

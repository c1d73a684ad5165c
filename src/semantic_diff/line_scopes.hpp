#pragma once
// Line scopes: for each line of a text, the name of the innermost declaration (function, method,
// class, type, module...) whose syntax node spans it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {

// One entry per line (line feeds plus one; entry i is line i + 1): the scope's name, or none.
// Every node is visited in pre-order and a scope node sets its lines, so a line ends with the
// last scope in pre-order that spans it: the innermost, and where one sibling ends on the line
// the next begins on, the later. A scope node's name is its "name" field, else its first direct
// child that is an identifier, type_identifier or property_identifier; one with neither sets
// nothing. Walks with a cursor, without recursion.
std::vector<std::optional<std::string>> compute_line_scopes(const SyntaxTree& tree, std::string_view text);
std::vector<std::optional<std::string>> compute_line_scopes(TSNode root, std::string_view text);

// The same gathered during a walk of one's own (the match tree's conversion walks the tree
// already): the walk hands over every node in pre-order, and for a node it does not descend into,
// lets `visit_below` walk what lies under it. Only nodes with children can set a scope.
class LineScopes {
 public:
  LineScopes(const TSLanguage* language, std::string_view text);
  void visit(TSNode node) { visit(node, ts_node_symbol(node)); }
  // The same for a walk that has the node's symbol (ts_node_symbol) already.
  void visit(TSNode node, TSSymbol sym) {
    if (sym < opens_scope_.size() ? opens_scope_[sym] : is_scope_kind(ts_node_type(node))) apply(node);
  }
  // Visits the nodes below `node` in pre-order.
  void visit_below(TSNode node);
  std::vector<std::optional<std::string>> take() { return std::move(scopes_); }

 private:
  static bool is_scope_kind(std::string_view kind);
  void apply(TSNode node);

  std::string_view text_;
  std::vector<std::optional<std::string>> scopes_;
  // Which symbols of the grammar are scope kinds, looked up once instead of at every node.
  std::vector<char> opens_scope_;
};

}  // namespace vornelith::semantic_diff

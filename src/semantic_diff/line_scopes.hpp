#pragma once
// Line scopes: for each line of a text, the name of the innermost declaration (function, method,
// class, type, module...) whose syntax node spans it.

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace vornelith::semantic_diff

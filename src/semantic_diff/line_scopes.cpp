#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <array>

#include "semantic_diff/ts_match_tree.hpp"

namespace vornelith::semantic_diff {

namespace {

constexpr std::array<std::string_view, 16> kScopeKinds{
    "module",           "impl_item",          "enum_item",         "trait_item",
    "type_alias",       "struct_item",        "class_definition",  "type_declaration",
    "method_definition", "class_declaration", "method_declaration", "function_definition",
    "function_declaration", "interface_declaration", "namespace_declaration", "generator_function_declaration",
};

bool is_scope_kind(std::string_view kind) {
  return std::find(kScopeKinds.begin(), kScopeKinds.end(), kind) != kScopeKinds.end();
}

TSNode scope_name_node(TSNode node) {
  const TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(name)) return name;
  const uint32_t n = ts_node_child_count(node);
  for (uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(node, i);
    const std::string_view kind = ts_node_type(child);
    if (kind == "identifier" || kind == "type_identifier" || kind == "property_identifier") return child;
  }
  return TSNode{};
}

void apply_scope(TSNode node, std::string_view text, std::vector<std::optional<std::string>>& scopes) {
  const TSNode name = scope_name_node(node);
  if (ts_node_is_null(name)) return;
  const std::string scope = node_text(text, name);
  const size_t first = ts_node_start_point(node).row;
  const size_t last = std::min<size_t>(ts_node_end_point(node).row, scopes.size() - 1);
  for (size_t line = first; line <= last; ++line) scopes[line] = scope;
}

}  // namespace

std::vector<std::optional<std::string>> compute_line_scopes(TSNode root, std::string_view text) {
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::vector<std::optional<std::string>> scopes(lines);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct Release {
    TSTreeCursor* c;
    ~Release() { ts_tree_cursor_delete(c); }
  } release{&cursor};
  // Which symbols of the grammar are scope kinds, looked up once instead of at every node.
  const TSLanguage* language = ts_node_language(root);
  std::vector<char> opens_scope(ts_language_symbol_count(language), 0);
  for (TSSymbol sym = 0; sym < opens_scope.size(); ++sym) {
    const char* name = ts_language_symbol_name(language, sym);
    opens_scope[sym] = name != nullptr && is_scope_kind(name);
  }
  while (true) {
    check_budget();
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const TSSymbol sym = ts_node_symbol(node);
    if (sym < opens_scope.size() ? opens_scope[sym] : is_scope_kind(ts_node_type(node))) apply_scope(node, text, scopes);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  return scopes;
}

std::vector<std::optional<std::string>> compute_line_scopes(const SyntaxTree& tree, std::string_view text) {
  return compute_line_scopes(tree.root(), text);
}

}  // namespace vornelith::semantic_diff

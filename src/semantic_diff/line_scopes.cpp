/*
 * Names the scope of each line by letting every named scope node overwrite the lines it spans,
 * parents before children. The LineScopes constructor sizes the result and marks the grammar's
 * scope symbols, visit tests a node against those marks and apply writes its lines. take moves the
 * result out, so it comes last.
 */
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <array>

#include "semantic_diff/syntax_walk.hpp"
#include "semantic_diff/ts_match_tree.hpp"

namespace vornelith::semantic_diff {

namespace {

// Kinds of several grammars in one list. A declaration of a kind not listed leaves its lines to
// the scope around it.
constexpr std::array<std::string_view, 16> kScopeKinds{
    "module",           "impl_item",          "enum_item",         "trait_item",
    "type_alias",       "struct_item",        "class_definition",  "type_declaration",
    "method_definition", "class_declaration", "method_declaration", "function_definition",
    "function_declaration", "interface_declaration", "namespace_declaration", "generator_function_declaration",
};

TSNode scope_name_node(TSNode node) {
  // The 4 is the byte length of "name".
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

}  // namespace

bool LineScopes::is_scope_kind(std::string_view kind) {
  return std::find(kScopeKinds.begin(), kScopeKinds.end(), kind) != kScopeKinds.end();
}

LineScopes::LineScopes(const TSLanguage* language, std::string_view text)
    : text_(text), scopes_(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {
  // Without a language the table stays empty, and visit compares kind names instead, as it also
  // does for a symbol beyond the table.
  opens_scope_.resize(language ? ts_language_symbol_count(language) : 0, 0);
  for (TSSymbol sym = 0; sym < opens_scope_.size(); ++sym) {
    const char* name = ts_language_symbol_name(language, sym);
    opens_scope_[sym] = name != nullptr && is_scope_kind(name);
  }
}

void LineScopes::apply(TSNode node) {
  const TSNode name = scope_name_node(node);
  if (ts_node_is_null(name)) return;
  const std::string scope = node_text(text_, name);
  const size_t first = ts_node_start_point(node).row;
  // The clamp keeps writes inside the result should the tree have more rows than the text.
  const size_t last = std::min<size_t>(ts_node_end_point(node).row, scopes_.size() - 1);
  for (size_t line = first; line <= last; ++line) scopes_[line] = scope;
}

// The descendant count includes the node itself, hence the + 1: three leaf children give 4 on both
// sides.
void LineScopes::visit_below(TSNode node) {
  // Children that are all leaves set nothing: no walk for them.
  if (ts_node_descendant_count(node) == ts_node_child_count(node) + 1) return;
  SyntaxWalk walk(node);
  while (walk.next(true)) {
    check_budget();
    visit(walk.node());
  }
}

std::vector<std::optional<std::string>> compute_line_scopes(TSNode root, std::string_view text) {
  LineScopes scopes(ts_node_language(root), text);
  // The walk covers only what lies below the root, so the root is visited separately, and first,
  // to let inner scopes overwrite it.
  scopes.visit(root);
  scopes.visit_below(root);
  return scopes.take();
}

std::vector<std::optional<std::string>> compute_line_scopes(const SyntaxTree& tree, std::string_view text) {
  return compute_line_scopes(tree.root(), text);
}

}  // namespace vornelith::semantic_diff

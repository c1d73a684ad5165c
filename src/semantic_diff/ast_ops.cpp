#include "semantic_diff/ast_ops.hpp"

#include <fmt/format.h>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/ts_match_tree.hpp"

namespace vornelith::semantic_diff {

namespace {

ByteRange range_of(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

bool contains(ByteRange outer, ByteRange inner) { return outer.first <= inner.first && inner.second <= outer.second; }

std::string text_of(std::string_view text, ByteRange r) {
  if (r.second > text.size() || r.first > r.second) return {};
  return std::string(text.substr(r.first, r.second - r.first));
}

}  // namespace

std::optional<TSNode> find_at(TSNode node, ByteRange range) {
  // Pre-order, entering only nodes whose range holds the one sought: nothing below the others
  // can have it.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    ByteRange r = range_of(n);
    if (!contains(r, range)) continue;
    if (ts_node_is_named(n) && r == range) return n;
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
  return std::nullopt;
}

std::optional<AstNodeAnchor> derive_insert_anchor(TSNode root, std::string_view new_text, ByteRange range) {
  auto found = find_at(root, range);
  if (!found) return std::nullopt;
  TSNode parent = ts_node_parent(*found);
  if (ts_node_is_null(parent)) return std::nullopt;
  const ByteRange own = range_of(*found);
  std::optional<TSNode> previous_named;
  const uint32_t count = ts_node_child_count(parent);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(parent, i);
    if (range_of(child) == own) {
      TSNode anchor;
      std::string position;
      if (previous_named) {
        anchor = *previous_named;
        position = "after";
      } else if (ts_node_is_named(parent)) {
        anchor = parent;
        position = "first-child";
      } else {
        return std::nullopt;
      }
      ByteRange r = range_of(anchor);
      if (r.second > new_text.size()) return std::nullopt;
      return AstNodeAnchor{std::move(position), ts_node_type(anchor), text_of(new_text, r)};
    }
    if (ts_node_is_named(child)) previous_named = child;
  }
  return std::nullopt;
}

std::optional<std::vector<AstEditOp>> try_ast_ops(std::string_view old_text, std::string_view new_text,
                                                  std::string_view language) {
  const TSLanguage* grammar = get_tree_sitter_language(language);
  if (grammar == nullptr) return std::nullopt;
  auto old_syntax = SyntaxTree::parse(grammar, old_text);
  if (!old_syntax) return std::nullopt;
  auto new_syntax = SyntaxTree::parse(grammar, new_text);
  if (!new_syntax || old_syntax->has_error() || new_syntax->has_error()) return std::nullopt;

  MatchTree old_tree = tree_sitter_to_match_tree(*old_syntax, old_text);
  MatchTree new_tree = tree_sitter_to_match_tree(*new_syntax, new_text);
  TreeDiff diff = diff_trees(old_tree, new_tree);
  // Each match-tree node carries its own byte range from the conversion.

  std::vector<AstEditOp> ops;
  for (const EditAction& action : diff.actions) {
    AstEditOp op;
    std::optional<ByteRange> old_range, new_range;
    switch (action.kind) {
      case EditActionKind::Insert:
        new_range = new_tree.range(action.new_node);
        if (!new_range) continue;
        op.kind = AstEditOpKind::Insert;
        op.node_type = new_tree.label(action.new_node);
        op.description = fmt::format("{} added", op.node_type);
        break;
      case EditActionKind::Delete:
        old_range = old_tree.range(action.old_node);
        if (!old_range) continue;
        op.kind = AstEditOpKind::Delete;
        op.node_type = old_tree.label(action.old_node);
        op.description = fmt::format("{} removed", op.node_type);
        break;
      case EditActionKind::Move:
      case EditActionKind::Update:
        old_range = old_tree.range(action.old_node);
        new_range = new_tree.range(action.new_node);
        if (!old_range || !new_range) continue;
        op.kind = action.kind == EditActionKind::Move ? AstEditOpKind::Move : AstEditOpKind::Update;
        op.node_type = old_tree.label(action.old_node);
        break;
    }
    if (old_range) {
      op.old_range = old_range;
      op.old_text = text_of(old_text, *old_range);
    }
    if (new_range) {
      op.new_range = new_range;
      op.new_text = text_of(new_text, *new_range);
    }
    if (op.kind == AstEditOpKind::Move) op.description = fmt::format("{} moved", op.node_type);
    if (op.kind == AstEditOpKind::Update)
      op.description = fmt::format("{} '{}' renamed to '{}'", op.node_type, *op.old_text, *op.new_text);
    if (op.kind == AstEditOpKind::Insert || op.kind == AstEditOpKind::Move)
      op.anchor = derive_insert_anchor(new_syntax->root(), new_text, *new_range);
    ops.push_back(std::move(op));
  }
  if (ops.empty()) return std::nullopt;
  return ops;
}

}  // namespace vornelith::semantic_diff

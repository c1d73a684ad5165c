#include "semantic_merge/resilient_patch.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_merge/unified_patch.hpp"

namespace vornelith::semantic_merge {

using semantic_diff::AstEditOp;
using semantic_diff::AstEditOpKind;
using semantic_diff::AstNodeAnchor;

namespace {

using Range = std::pair<uint32_t, uint32_t>;

// Node kinds whose first named child opens a body: an insertion as their "first-child" goes
// before that child.
constexpr std::array<std::string_view, 9> kBodyKinds = {
    "body",       "block",         "suite",          "class_body",         "statements",
    "function_body", "body_statement", "statement_block", "compound_statement"};

bool is_body_kind(std::string_view kind) {
  return std::find(kBodyKinds.begin(), kBodyKinds.end(), kind) != kBodyKinds.end();
}

Range range_of(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

bool kind_matches(std::string_view kind, std::string_view node_type) {
  return node_type == kind || (node_type.size() > kind.size() && node_type.starts_with(kind) &&
                               node_type[kind.size()] == ':');
}

// A line feed unless the text already has one on that side of the offset.
std::string newline_unless_before(std::string_view text, uint32_t offset) {
  return offset > 0 && offset <= text.size() && text[offset - 1] == '\n' ? "" : "\n";
}
std::string newline_unless_after(std::string_view text, uint32_t offset) {
  return offset < text.size() && text[offset] == '\n' ? "" : "\n";
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An anchor node's own fallback for "first-child": after its first line feed, else after its
// first character that cannot be part of a name, else at its end.
uint32_t first_child_fallback(std::string_view current, Range anchor) {
  std::string_view text = current.substr(anchor.first, anchor.second - anchor.first);
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) return anchor.first + static_cast<uint32_t>(nl) + 1;
  for (uint32_t i = 0; i < text.size();) {
    // A character of several bytes (or an invalid sequence) is taken whole.
    const auto length = static_cast<uint32_t>(utf8::char_at(text, i).length);
    if (!is_word_byte(static_cast<unsigned char>(text[i]))) return anchor.first + i + length;
    i += length;
  }
  return anchor.second;
}

struct Edit {
  uint32_t start;
  uint32_t end;
  std::string text;
};

// The one node matching the operation's type and old text, if there is exactly one.
std::optional<Range> sole_match(TSNode root, std::string_view current, const AstEditOp& op) {
  if (!op.old_text) return std::nullopt;
  auto found = find_ast_nodes_matching(root, current, op.node_type, *op.old_text);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// An insert or move placed by its anchor is left out when another insert already brings it: one
// whose new range holds its own, or whose new text holds its anchor's text.
bool brought_by_another_insert(const std::vector<AstEditOp>& ops, size_t index) {
  const AstEditOp& op = ops[index];
  for (size_t j = 0; j < ops.size(); ++j) {
    if (j == index || ops[j].kind != AstEditOpKind::Insert) continue;
    const AstEditOp& other = ops[j];
    if (other.new_range && op.new_range && other.new_range->first <= op.new_range->first &&
        other.new_range->second >= op.new_range->second && *other.new_range != *op.new_range)
      return true;
    if (other.new_text && other.new_text->find(op.anchor->anchor_text) != std::string::npos) return true;
  }
  return false;
}

// The edits of the kept operations, or none when any of them cannot be placed.
std::optional<std::vector<Edit>> build_edits(TSNode root, std::string_view current, const std::vector<AstEditOp>& ops) {
  std::vector<Edit> edits;
  for (size_t i = 0; i < ops.size(); ++i) {
    const AstEditOp& op = ops[i];
    const bool placed = op.kind == AstEditOpKind::Insert || op.kind == AstEditOpKind::Move;
    if (placed && op.anchor && brought_by_another_insert(ops, i)) continue;
    switch (op.kind) {
      case AstEditOpKind::Insert: {
        if (!op.new_text || !op.anchor) return std::nullopt;
        auto point = resolve_anchor_insertion_point(root, current, *op.anchor);
        if (!point) return std::nullopt;
        edits.push_back({point->offset, point->offset, point->prefix + *op.new_text + point->suffix});
        break;
      }
      case AstEditOpKind::Delete: {
        auto node = sole_match(root, current, op);
        if (!node) return std::nullopt;
        edits.push_back({node->first, node->second, {}});
        break;
      }
      case AstEditOpKind::Update: {
        if (!op.old_text || !op.new_text) return std::nullopt;
        if (*op.old_text == *op.new_text) break;
        auto node = sole_match(root, current, op);
        if (!node) return std::nullopt;
        edits.push_back({node->first, node->second, *op.new_text});
        break;
      }
      case AstEditOpKind::Move: {
        if (!op.old_text || !op.anchor) return std::nullopt;
        auto node = sole_match(root, current, op);
        if (!node) return std::nullopt;
        auto point = resolve_anchor_insertion_point(root, current, *op.anchor);
        // Onto itself (inside the node or at either end of it) is no move.
        if (!point || (point->offset >= node->first && point->offset <= node->second)) return std::nullopt;
        const std::string& moved = op.new_text ? *op.new_text : *op.old_text;
        edits.push_back({node->first, node->second, {}});
        edits.push_back({point->offset, point->offset, point->prefix + moved + point->suffix});
        break;
      }
    }
  }
  return edits;
}

// The syntax-tree route: the current text with the operations applied, or none.
std::optional<std::string> apply_ast_ops(std::string_view path, std::string_view current,
                                         const std::vector<AstEditOp>& ops) {
  if (ops.empty()) return std::string(current);
  auto language = semantic_diff::detect_language(path);
  if (!language) return std::nullopt;
  const TSLanguage* grammar = semantic_diff::get_tree_sitter_language(*language);
  if (grammar == nullptr) return std::nullopt;
  auto tree = semantic_diff::SyntaxTree::parse(grammar, current);
  if (!tree || tree->has_error()) return std::nullopt;
  auto edits = build_edits(tree->root(), current, ops);
  if (!edits) return std::nullopt;
  // Applied from the end of the text towards its start, so that every offset stays valid; of two
  // edits at one start the one produced first is applied first.
  std::stable_sort(edits->begin(), edits->end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  std::optional<uint32_t> bound;
  for (const Edit& edit : *edits) {
    if (edit.start > edit.end || edit.end > current.size() || (bound && edit.end > *bound)) return std::nullopt;
    bound = edit.start;
  }
  std::string out(current);
  for (const Edit& edit : *edits) out.replace(edit.start, edit.end - edit.start, edit.text);
  return out;
}

}  // namespace

std::string_view resilient_path_name(ResilientPath path) {
  switch (path) {
    case ResilientPath::Direct: return "Direct";
    case ResilientPath::AstOpsRecovered: return "AstOpsRecovered";
    case ResilientPath::ParseFailed: return "ParseFailed";
    case ResilientPath::NoReference: return "NoReference";
  }
  return "NoReference";
}

std::vector<Range> find_ast_nodes_matching(TSNode node, std::string_view current, std::string_view node_type,
                                           std::string_view text) {
  std::vector<Range> found;
  // Pre-order with an explicit stack: deeply nested texts must not exhaust the call stack.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (ts_node_is_named(n) && kind_matches(ts_node_type(n), node_type)) {
      Range r = range_of(n);
      if (r.first <= r.second && r.second <= current.size() &&
          current.substr(r.first, r.second - r.first) == text)
        found.push_back(r);
    }
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
  return found;
}

std::optional<TSNode> find_first_named_child_offset(TSNode node, uint32_t start, uint32_t end) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    Range r = range_of(n);
    if (r.first > start || r.second < end) continue;
    if (r.first == start && r.second == end) return n;
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
  return std::nullopt;
}

std::optional<InsertionPoint> resolve_anchor_insertion_point(TSNode root, std::string_view current,
                                                             const AstNodeAnchor& anchor) {
  auto found = find_ast_nodes_matching(root, current, anchor.anchor_kind, anchor.anchor_text);
  if (found.size() != 1) return std::nullopt;
  const Range node = found.front();
  if (anchor.position == "after") {
    return InsertionPoint{node.second, newline_unless_before(current, node.second),
                          newline_unless_after(current, node.second)};
  }
  if (anchor.position != "first-child") return std::nullopt;
  std::optional<uint32_t> offset;
  if (is_body_kind(anchor.anchor_kind)) {
    if (auto body = find_first_named_child_offset(root, node.first, node.second)) {
      const uint32_t count = ts_node_child_count(*body);
      for (uint32_t i = 0; i < count && !offset; ++i) {
        TSNode child = ts_node_child(*body, i);
        if (ts_node_is_named(child)) offset = ts_node_start_byte(child);
      }
    }
  }
  if (!offset) offset = first_child_fallback(current, node);
  return InsertionPoint{*offset, "", newline_unless_after(current, *offset)};
}

ResilientPatchResult apply_patch_resilient(std::string_view path, std::string_view current, std::string_view patch,
                                           const std::vector<AstEditOp>* operations) {
  auto parsed = parse_unified_patch(patch);
  if (!parsed) return {std::nullopt, ResilientPath::ParseFailed};
  if (auto text = apply_unified_patch(*parsed, current)) return {std::move(text), ResilientPath::Direct};
  if (operations) {
    if (auto text = apply_ast_ops(path, current, *operations)) return {std::move(text), ResilientPath::AstOpsRecovered};
  }
  return {std::nullopt, ResilientPath::NoReference};
}

}  // namespace vornelith::semantic_merge

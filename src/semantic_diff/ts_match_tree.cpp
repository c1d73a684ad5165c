#include "semantic_diff/ts_match_tree.hpp"
#include "semantic_diff/budget.hpp"

#include <cstring>
#include <memory>

#include "common/utf8.hpp"
#include "semantic_diff/line_scopes.hpp"

namespace vornelith::semantic_diff {

namespace {

struct CursorDeleter {
  void operator()(TSTreeCursor* c) const noexcept {
    ts_tree_cursor_delete(c);
    delete c;
  }
};
using Cursor = std::unique_ptr<TSTreeCursor, CursorDeleter>;

Cursor cursor_at(TSNode node) { return Cursor(new TSTreeCursor(ts_tree_cursor_new(node))); }

std::string_view kind_of(TSNode node) { return ts_node_type(node); }

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<uint32_t>(name.size()));
}

ByteRange range_of(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// How a kind finds the node that names it.
enum class Naming : uint8_t { kNone, kName, kKeyElseName, kTagName, kJsxTag, kJsxElement, kJsxAttribute };

Naming naming_of(std::string_view kind) {
  if (kind.size() < 4 || kind.size() > 24) return Naming::kNone;
  if (one_of(kind, {"enum_item", "struct_item", "function_item", "arrow_function", "let_declaration",
                    "class_definition", "import_specifier", "export_specifier", "method_definition",
                    "class_declaration", "function_definition", "variable_declarator", "function_declaration",
                    "interface_declaration", "type_alias_declaration"})) {
    return Naming::kName;
  }
  if (one_of(kind, {"pair", "property_signature", "property_definition"})) return Naming::kKeyElseName;
  if (one_of(kind, {"element", "self_closing_tag"})) return Naming::kTagName;
  if (one_of(kind, {"jsx_opening_element", "jsx_closing_element"})) return Naming::kJsxTag;
  if (one_of(kind, {"jsx_element", "jsx_self_closing_element"})) return Naming::kJsxElement;
  if (kind == "jsx_attribute") return Naming::kJsxAttribute;
  return Naming::kNone;
}

// The node that names a declaration-like node; a null node when the kind has none or none is found.
TSNode name_node(TSNode node, Naming naming) {
  switch (naming) {
    case Naming::kNone:
      return TSNode{};
    case Naming::kName:
    case Naming::kJsxTag:
      return field(node, "name");
    case Naming::kKeyElseName: {
      const TSNode key = field(node, "key");
      return ts_node_is_null(key) ? field(node, "name") : key;
    }
    case Naming::kTagName: {
      const TSNode tag = field(node, "tag_name");
      if (!ts_node_is_null(tag)) return tag;
      if (ts_node_child_count(node) > 0) {
        const TSNode first = ts_node_child(node, 0);
        if (kind_of(first) == "tag_name") return first;
      }
      return TSNode{};
    }
    case Naming::kJsxElement: {
      TSNode tag = field(node, "open_tag");
      if (ts_node_is_null(tag)) tag = field(node, "name");
      const TSNode name = ts_node_is_null(tag) ? TSNode{} : field(tag, "name");
      return ts_node_is_null(name) ? field(node, "name") : name;
    }
    case Naming::kJsxAttribute:
      if (ts_node_named_child_count(node) > 0) {
        const TSNode first = ts_node_named_child(node, 0);
        if (kind_of(first) == "property_identifier") return first;
      }
      return TSNode{};
  }
  return TSNode{};
}

// A kind's label (with the name appended where it has one).
std::string label_of(TSNode node, Naming naming, std::string_view kind, std::string_view source) {
  std::string label(kind);
  const TSNode name = name_node(node, naming);
  if (ts_node_is_null(name)) return label;
  const std::string text = node_text(source, name);
  if (text.empty()) return label;
  return label + ":" + text;
}

// The kinds of one grammar by symbol, looked up once per conversion rather than at every node,
// and the labels of the plain ones interned once in the tree.
class KindTable {
 public:
  KindTable(const TSLanguage* language, MatchTree& tree) : tree_(tree) {
    const uint32_t n = language ? ts_language_symbol_count(language) : 0;
    kinds_.resize(n);
    naming_.resize(n, Naming::kNone);
    plain_.resize(n, kNoLabel);
    for (TSSymbol sym = 0; sym < n; ++sym) {
      const char* name = ts_language_symbol_name(language, sym);
      kinds_[sym] = name ? name : "";
      naming_[sym] = naming_of(kinds_[sym]);
    }
  }

  LabelId label(TSNode node, std::string_view source) {
    const TSSymbol sym = ts_node_symbol(node);
    if (sym >= kinds_.size()) {
      const std::string_view kind = kind_of(node);
      return tree_.intern_label(label_of(node, naming_of(kind), kind, source));
    }
    if (naming_[sym] != Naming::kNone) {
      const TSNode name = name_node(node, naming_[sym]);
      if (!ts_node_is_null(name)) {
        const std::string text = node_text(source, name);
        if (!text.empty()) return tree_.intern_label(std::string(kinds_[sym]) + ":" + text);
      }
    }
    if (plain_[sym] == kNoLabel) plain_[sym] = tree_.intern_label(kinds_[sym]);
    return plain_[sym];
  }

 private:
  static constexpr LabelId kNoLabel = UINT32_MAX;
  MatchTree& tree_;
  std::vector<std::string_view> kinds_;
  std::vector<Naming> naming_;
  std::vector<LabelId> plain_;
};

}  // namespace

std::string node_text(std::string_view source, TSNode node) {
  const uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  return utf8::to_valid(source.substr(start, end - start));
}

std::string composite_node_kind(TSNode node, std::string_view source) {
  const std::string_view kind = kind_of(node);
  return label_of(node, naming_of(kind), kind, source);
}

namespace {

// `scopes`, when given, sees every node below `node` in pre-order.
void append_kept_children(MatchTree& tree, NodeId id, TSNode node, std::string_view source, KindTable& kinds,
                          LineScopes* scopes) {
  if (ts_node_child_count(node) == 0) return;
  auto cursor = cursor_at(node);
  // The match-tree node standing for each cursor depth that has kept nodes below it.
  std::vector<NodeId> parents{id};
  tree.reserve_children(id, ts_node_named_child_count(node));
  if (!ts_tree_cursor_goto_first_child(cursor.get())) return;
  while (true) {
    check_budget();
    const TSNode child = ts_tree_cursor_current_node(cursor.get());
    if (scopes) scopes->visit(child);
    bool descended = false;
    if (ts_node_is_named(child)) {
      const ByteRange r = range_of(child);
      const uint32_t named_children = ts_node_named_child_count(child);
      std::optional<std::string> value;
      if (named_children == 0) value = node_text(source, child);
      const NodeId kept = tree.add_child_labelled(parents.back(), kinds.label(child, source), std::move(value),
                                                  content_hash(source, r.first, r.second));
      tree.set_range(kept, r);
      if (named_children > 0 && ts_tree_cursor_goto_first_child(cursor.get())) {
        tree.reserve_children(kept, named_children);
        parents.push_back(kept);
        descended = true;
      }
    }
    if (descended) continue;
    if (scopes && ts_node_child_count(child) > 0) scopes->visit_below(child);
    // Next sibling, else climb until one has a next sibling; done back at `node`.
    while (!ts_tree_cursor_goto_next_sibling(cursor.get())) {
      if (parents.size() == 1 || !ts_tree_cursor_goto_parent(cursor.get())) return;
      parents.pop_back();
    }
  }
}

}  // namespace

void build_children(MatchTree& tree, NodeId id, TSNode node, std::string_view source) {
  KindTable kinds(ts_node_language(node), tree);
  append_kept_children(tree, id, node, source, kinds, nullptr);
}

MatchTree tree_sitter_to_match_tree(TSNode root, std::string_view source, LineScopes* scopes) {
  MatchTree tree;
  tree.reserve(ts_node_descendant_count(root));  // named and anonymous: enough
  tree.set_source(std::string(source));
  const ByteRange r = range_of(root);
  std::optional<std::string> value;
  if (ts_node_child_count(root) == 0) value = node_text(source, root);
  const NodeId id = tree.add_root(kind_of(root), std::move(value), content_hash(source, r.first, r.second));
  tree.set_range(id, r);
  KindTable kinds(ts_node_language(root), tree);
  if (scopes) scopes->visit(root);
  append_kept_children(tree, id, root, source, kinds, scopes);
  return tree;
}

MatchTree tree_sitter_to_match_tree(const SyntaxTree& tree, std::string_view source, LineScopes* scopes) {
  return tree_sitter_to_match_tree(tree.root(), source, scopes);
}

void collect_ts_ranges_by_dfs(TSNode node, std::vector<ByteRange>& out) {
  if (ts_node_is_named(node)) out.push_back(range_of(node));
  if (ts_node_child_count(node) == 0) return;
  auto cursor = cursor_at(node);
  if (!ts_tree_cursor_goto_first_child(cursor.get())) return;
  uint32_t depth = 1;
  while (true) {
    check_budget();
    const TSNode n = ts_tree_cursor_current_node(cursor.get());
    if (ts_node_is_named(n)) out.push_back(range_of(n));
    if (ts_tree_cursor_goto_first_child(cursor.get())) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(cursor.get())) {
      if (--depth == 0 || !ts_tree_cursor_goto_parent(cursor.get())) return;
    }
  }
}

TsRangeCache::TsRangeCache(TSNode root, const MatchTree& match_tree) : index_(build_nodeid_index_map(match_tree)) {
  collect_ts_ranges_by_dfs(root, ranges_);
}

TsRangeCache::TsRangeCache(const SyntaxTree& tree, const MatchTree& match_tree) : TsRangeCache(tree.root(), match_tree) {}

std::optional<ByteRange> TsRangeCache::lookup(NodeId id) const {
  const auto it = index_.find(id);
  if (it == index_.end() || it->second >= ranges_.size()) return std::nullopt;
  return ranges_[it->second];
}

}  // namespace vornelith::semantic_diff

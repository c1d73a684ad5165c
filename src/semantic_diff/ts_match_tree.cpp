#include "semantic_diff/ts_match_tree.hpp"
#include "semantic_diff/budget.hpp"

#include <cstring>
#include <memory>

#include "common/utf8.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/syntax_walk.hpp"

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

// The ids of the fields that name nodes in one grammar (0 where it has no such field), looked up
// once: a field looked up by name is compared with every field name of the grammar.
struct NamingFields {
  explicit NamingFields(const TSLanguage* language) {
    if (language == nullptr) return;
    auto id = [&](std::string_view f) {
      return ts_language_field_id_for_name(language, f.data(), static_cast<uint32_t>(f.size()));
    };
    name = id("name");
    key = id("key");
    tag_name = id("tag_name");
    open_tag = id("open_tag");
  }
  TSFieldId name = 0, key = 0, tag_name = 0, open_tag = 0;
};

// The node that names a declaration-like node; a null node when the kind has none or none is found.
TSNode name_node(TSNode node, Naming naming, const NamingFields& f) {
  auto field = [](TSNode n, TSFieldId id) { return ts_node_child_by_field_id(n, id); };
  switch (naming) {
    case Naming::kNone:
      return TSNode{};
    case Naming::kName:
    case Naming::kJsxTag:
      return field(node, f.name);
    case Naming::kKeyElseName: {
      const TSNode key = field(node, f.key);
      return ts_node_is_null(key) ? field(node, f.name) : key;
    }
    case Naming::kTagName: {
      const TSNode tag = field(node, f.tag_name);
      if (!ts_node_is_null(tag)) return tag;
      if (ts_node_child_count(node) > 0) {
        const TSNode first = ts_node_child(node, 0);
        if (kind_of(first) == "tag_name") return first;
      }
      return TSNode{};
    }
    case Naming::kJsxElement: {
      TSNode tag = field(node, f.open_tag);
      if (ts_node_is_null(tag)) tag = field(node, f.name);
      const TSNode name = ts_node_is_null(tag) ? TSNode{} : field(tag, f.name);
      return ts_node_is_null(name) ? field(node, f.name) : name;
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

// Appends a kind's label to `out`: the kind, and ':' and the name's text (invalid UTF-8 replaced)
// where it has a name that is not empty.
void append_label(std::string& out, TSNode node, Naming naming, const NamingFields& fields, std::string_view kind,
                  std::string_view source) {
  out += kind;
  if (naming == Naming::kNone) return;
  const TSNode name = name_node(node, naming, fields);
  if (ts_node_is_null(name)) return;
  const uint32_t start = ts_node_start_byte(name), end = ts_node_end_byte(name);
  if (end <= start) return;
  const std::string_view text = source.substr(start, end - start);
  out += ':';
  if (utf8::is_valid(text)) out += text;
  else out += utf8::to_valid(text);
}

std::string label_of(TSNode node, std::string_view source) {
  const std::string_view kind = kind_of(node);
  const Naming naming = naming_of(kind);
  std::string label;
  append_label(label, node, naming, NamingFields(naming == Naming::kNone ? nullptr : ts_node_language(node)), kind,
               source);
  return label;
}

// The kinds of one grammar by symbol and its naming fields, looked up once per conversion rather
// than at every node, and the labels of the plain ones interned once in the tree.
class KindTable {
 public:
  KindTable(const TSLanguage* language, MatchTree& tree) : tree_(tree), fields_(language) {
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

  // `sym` is the node's symbol (ts_node_symbol).
  LabelId label(TSNode node, TSSymbol sym, std::string_view source) {
    if (sym >= kinds_.size()) return tree_.intern_label(label_of(node, source));
    if (naming_[sym] != Naming::kNone) {
      // Built in a buffer kept between nodes: a label seen before is found without allocating.
      buffer_.clear();
      append_label(buffer_, node, naming_[sym], fields_, kinds_[sym], source);
      return tree_.intern_label(buffer_);
    }
    if (plain_[sym] == kNoLabel) plain_[sym] = tree_.intern_label(kinds_[sym]);
    return plain_[sym];
  }

 private:
  static constexpr LabelId kNoLabel = UINT32_MAX;
  MatchTree& tree_;
  const NamingFields fields_;
  std::vector<std::string_view> kinds_;
  std::vector<Naming> naming_;
  std::vector<LabelId> plain_;
  std::string buffer_;
};

}  // namespace

std::string node_text(std::string_view source, TSNode node) {
  const uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  return utf8::to_valid(source.substr(start, end - start));
}

std::string composite_node_kind(TSNode node, std::string_view source) { return label_of(node, source); }

namespace {

// `scopes`, when given, sees every node below `node` in pre-order; `folded`, when given, is the
// source folded for hashing its ranges.
void append_kept_children(MatchTree& tree, NodeId id, TSNode node, std::string_view source, KindTable& kinds,
                          const FoldedSource* folded, LineScopes* scopes) {
  if (ts_node_child_count(node) == 0) return;
  // The match-tree node standing for each depth of the walk that has kept nodes below it: the
  // parent of a node at depth d is parents[d - 1].
  std::vector<NodeId> parents{id};
  tree.reserve_children(id, ts_node_named_child_count(node));
  SyntaxWalk walk(node);
  bool descend = true;
  uint32_t visited = 0;
  while (walk.next(descend)) {
    // A node costs a tenth of a microsecond: the budget is asked every 16th (and reads the clock
    // every 16th time it is asked).
    if ((++visited & 15) == 0) check_budget();
    const TSNode child = walk.node();
    const TSSymbol sym = walk.symbol();
    if (scopes) scopes->visit(child, sym);
    parents.resize(walk.depth());
    descend = false;
    if (walk.named()) {
      const ByteRange r{ts_node_start_byte(child), walk.end_byte()};
      const uint32_t named_children = walk.named_child_count();
      std::optional<std::string> value;
      if (named_children == 0) value = utf8::to_valid(source.substr(r.first, r.second - r.first));
      const uint64_t hash = folded ? folded->hash(r.first, r.second) : content_hash(source, r.first, r.second);
      const NodeId kept = tree.add_child_labelled(parents.back(), kinds.label(child, sym, source), std::move(value), hash);
      tree.set_range(kept, r);
      if (named_children > 0) {
        tree.reserve_children(kept, named_children);
        parents.push_back(kept);
        descend = true;
      }
    }
    if (!descend && scopes && walk.child_count() > 0) scopes->visit_below(child);
  }
}

}  // namespace

void build_children(MatchTree& tree, NodeId id, TSNode node, std::string_view source) {
  KindTable kinds(ts_node_language(node), tree);
  append_kept_children(tree, id, node, source, kinds, nullptr, nullptr);
}

MatchTree tree_sitter_to_match_tree(TSNode root, std::string_view source, LineScopes* scopes) {
  MatchTree tree;
  tree.reserve(ts_node_descendant_count(root));  // named and anonymous: enough
  tree.set_source(std::string(source));
  const ByteRange r = range_of(root);
  std::optional<std::string> value;
  if (ts_node_child_count(root) == 0) value = node_text(source, root);
  const FoldedSource folded(source);
  const NodeId id = tree.add_root(kind_of(root), std::move(value), folded.hash(r.first, r.second));
  tree.set_range(id, r);
  KindTable kinds(ts_node_language(root), tree);
  if (scopes) scopes->visit(root);
  append_kept_children(tree, id, root, source, kinds, &folded, scopes);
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

// The syntax rules of the conflict classification: which declaration encloses a block, and
// whether one side deleted it, moved it, wrapped it or renamed a name the other side uses.

#include <array>

#include <fmt/format.h>

#include "semantic_merge/ast_context.hpp"
#include "semantic_merge/classify.hpp"

namespace vornelith::semantic_merge {

namespace {

using semantic_diff::kNoNode;

constexpr std::array<std::string_view, 13> kDeclarationKinds = {
    "module",           "mod_item",           "impl_item",           "enum_item",
    "trait_item",       "struct_item",        "function_item",       "class_definition",
    "method_definition", "class_declaration", "function_definition", "function_declaration",
    "interface_declaration",
};

bool is_declaration(std::string_view kind) {
  for (auto k : kDeclarationKinds)
    if (k == kind) return true;
  return false;
}

struct Side {
  std::string_view word;
  const MatchTree& tree;
  const Matching& matching;
  const std::vector<const EditAction*>& actions;
};

// Rule B: one side only moved things, among them the node; the other edited inside.
bool move_plus_edit(const Side& mover, const Side& other, NodeId moved) {
  bool edited = false;
  for (const EditAction* a : other.actions) {
    if (a->kind == EditActionKind::Insert ||
        ((a->kind == EditActionKind::Delete || a->kind == EditActionKind::Update) && a->old_node != moved)) {
      edited = true;
      break;
    }
  }
  if (!edited) return false;
  for (const EditAction* a : mover.actions)
    if (a->kind != EditActionKind::Move) return false;
  return true;
}

const EditAction* first_move(const std::vector<const EditAction*>& actions) {
  for (const EditAction* a : actions)
    if (a->kind == EditActionKind::Move) return a;
  return nullptr;
}

// Rule C: an insert of the side holds, at or below it, the partner of a node of the region.
bool wraps_region(const Side& side, const NodeSet& region) {
  for (const EditAction* a : side.actions) {
    if (a->kind != EditActionKind::Insert) continue;
    for (NodeId n : side.tree.preorder(a->new_node)) {
      NodeId base = side.matching.old_for(n);
      if (base != kNoNode && base < region.size() && region[base]) return true;
    }
  }
  return false;
}

bool has_edit(const Side& side) {
  for (const EditAction* a : side.actions)
    if (a->kind != EditActionKind::Move) return true;
  return false;
}

struct Rename {
  std::string old_name;
  std::string new_name;
};

std::optional<Rename> rename_of(const AstContext& c, const Side& side) {
  for (const EditAction* a : side.actions) {
    if (a->kind != EditActionKind::Update) continue;
    const std::string& label = c.base_tree.label(a->old_node);
    if (label.find("identifier") == std::string::npos && label.find("name") == std::string::npos) continue;
    const auto& old_value = c.base_tree.value(a->old_node);
    if (!old_value || old_value->empty()) continue;
    const auto& new_value = side.tree.value(a->new_node);
    std::string renamed = new_value.value_or("");
    if (renamed == *old_value) continue;
    return Rename{*old_value, std::move(renamed)};
  }
  return std::nullopt;
}

// The first line of a text, its line ending removed and trimmed, at most 60 bytes on a character
// boundary followed by "…".
std::string first_line_cut(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_whitespace(line);
  if (line.size() <= 60) return std::string(line);
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

}  // namespace

std::optional<std::pair<ConflictClass, std::string>> classify_rename_propagation(
    const AstContext& c, const std::vector<const EditAction*>& ours_actions,
    const std::vector<const EditAction*>& theirs_actions) {
  Side ours{kOurs, c.ours_tree, c.ours_matching, ours_actions};
  Side theirs{kTheirs, c.theirs_tree, c.theirs_matching, theirs_actions};
  auto ours_rename = rename_of(c, ours);
  auto theirs_rename = rename_of(c, theirs);
  if (ours_rename.has_value() == theirs_rename.has_value()) return std::nullopt;
  const Side& renamer = ours_rename ? ours : theirs;
  const Side& other = ours_rename ? theirs : ours;
  const Rename& rename = ours_rename ? *ours_rename : *theirs_rename;
  for (const EditAction* a : other.actions) {
    if (a->kind != EditActionKind::Update && a->kind != EditActionKind::Insert) continue;
    const auto& value = other.tree.value(a->new_node);
    if (value && value->find(rename.old_name) != std::string::npos) {
      return std::pair{ConflictClass::RenamePropagation,
                       fmt::format("{} renamed `{}` -> `{}`; {} added a reference using the old name", renamer.word,
                                   rename.old_name, rename.new_name, other.word)};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<ConflictClass, std::string>> classify_by_syntax(const AstContext& c, TSNode enclosing) {
  TSNode declaration = enclosing;
  while (!is_declaration(ts_node_type(declaration))) {
    TSNode parent = ts_node_parent(declaration);
    if (ts_node_is_null(parent)) break;
    declaration = parent;
  }
  const semantic_diff::ByteRange wanted{ts_node_start_byte(declaration), ts_node_end_byte(declaration)};
  NodeId region_root = kNoNode;
  for (NodeId n : c.base_tree.preorder()) {
    if (c.base_tree.range(n) == wanted) {
      region_root = n;
      break;
    }
  }
  if (region_root == kNoNode) return std::nullopt;

  // Rule A: the declaration is gone on exactly one side.
  bool in_ours = c.ours_matching.has_old(region_root);
  bool in_theirs = c.theirs_matching.has_old(region_root);
  if (in_ours != in_theirs) {
    return std::pair{ConflictClass::StructuralContradiction,
                     fmt::format("{} deleted the enclosing {}; the other side modified it", in_ours ? kTheirs : kOurs,
                                 ts_node_type(declaration))};
  }

  NodeSet region(c.base_tree.size(), false);
  for (NodeId n : c.base_tree.preorder(region_root)) region[n] = true;
  auto ours_actions = ops_in_region(c.ours_ops, region);
  auto theirs_actions = ops_in_region(c.theirs_ops, region);
  Side ours{kOurs, c.ours_tree, c.ours_matching, ours_actions};
  Side theirs{kTheirs, c.theirs_tree, c.theirs_matching, theirs_actions};

  // Rule B: move plus edit.
  const EditAction* ours_move = first_move(ours_actions);
  const EditAction* theirs_move = first_move(theirs_actions);
  if ((ours_move == nullptr) != (theirs_move == nullptr)) {
    const Side& mover = ours_move ? ours : theirs;
    const Side& other = ours_move ? theirs : ours;
    NodeId moved = (ours_move ? ours_move : theirs_move)->old_node;
    if (move_plus_edit(mover, other, moved)) {
      return std::pair{ConflictClass::MovePlusEdit, fmt::format("{} moved the enclosing node; {} edited its body",
                                                                mover.word, other.word)};
    }
  }

  // Rule C: scaffold plus content.
  bool ours_wraps = wraps_region(ours, region);
  bool theirs_wraps = wraps_region(theirs, region);
  if (ours_wraps != theirs_wraps) {
    const Side& wrapper = ours_wraps ? ours : theirs;
    const Side& other = ours_wraps ? theirs : ours;
    if (has_edit(other)) {
      return std::pair{ConflictClass::ScaffoldPlusContent,
                       fmt::format("{} wrapped the region in new scaffolding; {} edited its content", wrapper.word,
                                   other.word)};
    }
  }

  // Rule D: rename propagation.
  return classify_rename_propagation(c, ours_actions, theirs_actions);
}

std::string node_kind_by_syntax(const AstContext& c, TSNode enclosing) {
  uint32_t start = ts_node_start_byte(enclosing), end = ts_node_end_byte(enclosing);
  std::string_view text = std::string_view(c.base_text).substr(start, end - start);
  return fmt::format("{}: {}", ts_node_type(enclosing), first_line_cut(text));
}

}  // namespace vornelith::semantic_merge

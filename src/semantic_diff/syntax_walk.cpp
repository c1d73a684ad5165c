#include "semantic_diff/syntax_walk.hpp"

// The runtime's private headers: its node records and their layout. The runtime is compiled from
// the same pinned sources (cmake/TreeSitter.cmake), so these describe the records it builds; the
// tests check the walk against a cursor's over every grammar.
#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

namespace vornelith::semantic_diff {

namespace {

const Subtree* subtree_of(const void* p) { return static_cast<const Subtree*>(p); }

// The alias a TSNode carries (its context's last entry), 0 for none.
TSSymbol alias_of(TSNode node) { return static_cast<TSSymbol>(node.context[3]); }

}  // namespace

SyntaxWalk::SyntaxWalk(TSNode node) : node_(node) {}

void SyntaxWalk::push(const void* subtree, uint32_t byte, uint32_t row, uint32_t column, uint32_t depth) {
  stack_.push_back(Frame{subtree, 0, 0, byte, row, column, depth});
}

bool SyntaxWalk::next(bool descend) {
  if (node_.id == nullptr) return false;
  const Subtree* current = subtree_of(node_.id);
  if (descend && ts_subtree_child_count(*current) > 0) {
    push(current, ts_node_start_byte(node_), node_.context[1], node_.context[2], depth_ + 1);
  }
  const TSLanguage* language = node_.tree->language;
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    const Subtree parent = *subtree_of(f.parent);
    if (f.index == parent.ptr->child_count) {
      stack_.pop_back();
      continue;
    }
    // As the cursor's child iterator reads a child: its alias from the parent's production, its
    // start, then the next child's start after this one and the next one's padding.
    const Subtree* children = ts_subtree_children(parent);
    const Subtree* child = &children[f.index];
    bool visible = ts_subtree_visible(*child);
    TSSymbol alias = 0;
    if (!ts_subtree_extra(*child)) {
      alias = ts_language_alias_at(language, parent.ptr->production_id, f.structural_index);
      visible = visible || alias != 0;
      ++f.structural_index;
    }
    const Length start = {f.byte, {f.row, f.column}};
    Length after = length_add(start, ts_subtree_size(*child));
    ++f.index;
    if (f.index < parent.ptr->child_count) after = length_add(after, ts_subtree_padding(children[f.index]));
    f.byte = after.bytes;
    f.row = after.extent.row;
    f.column = after.extent.column;
    if (visible) {
      node_ = ts_node_new(node_.tree, child, start, alias);
      depth_ = f.depth;
      return true;
    }
    // A hidden node's visible children stand at its own level.
    if (ts_subtree_visible_child_count(*child) > 0) push(child, start.bytes, start.extent.row, start.extent.column, f.depth);
  }
  node_ = TSNode{};
  return false;
}

TSSymbol SyntaxWalk::symbol() const {
  const TSSymbol alias = alias_of(node_);
  return ts_language_public_symbol(node_.tree->language, alias ? alias : ts_subtree_symbol(*subtree_of(node_.id)));
}

bool SyntaxWalk::named() const {
  const TSSymbol alias = alias_of(node_);
  return alias ? ts_language_symbol_metadata(node_.tree->language, alias).named : ts_subtree_named(*subtree_of(node_.id));
}

uint32_t SyntaxWalk::end_byte() const { return node_.context[0] + ts_subtree_size(*subtree_of(node_.id)).bytes; }

uint32_t SyntaxWalk::child_count() const {
  const Subtree s = *subtree_of(node_.id);
  return ts_subtree_child_count(s) > 0 ? s.ptr->visible_child_count : 0;
}

uint32_t SyntaxWalk::named_child_count() const {
  const Subtree s = *subtree_of(node_.id);
  return ts_subtree_child_count(s) > 0 ? s.ptr->named_child_count : 0;
}

}  // namespace vornelith::semantic_diff

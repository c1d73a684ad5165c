#pragma once

// One tree-sitter parse of a whole UTF-8 text: a fresh parser set to the language's grammar, no
// earlier tree, no time limit unless a deadline is given. The tree owns no copy of the text: node
// ranges index the caller's.

#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "semantic_diff/budget.hpp"

namespace vornelith::semantic_diff {

class SyntaxTree {
 public:
  // The tree of `text` in the grammar of `language_id`; none when the id has no grammar, the
  // runtime refuses the grammar's ABI or the text is longer than 32-bit offsets reach.
  static std::optional<SyntaxTree> parse(std::string_view language_id, std::string_view text);
  static std::optional<SyntaxTree> parse(const TSLanguage* language, std::string_view text);
  // Also none when the parse is still running at `deadline` (the parse then stops).
  static std::optional<SyntaxTree> parse(const TSLanguage* language, std::string_view text,
                                         std::optional<BudgetClock::time_point> deadline);

  const TSTree* get() const noexcept { return tree_.get(); }
  TSNode root() const noexcept { return ts_tree_root_node(tree_.get()); }
  // The root's error test: the text holds a syntax error or a missing node somewhere.
  bool has_error() const noexcept { return ts_node_has_error(root()); }

 private:
  struct Deleter {
    void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
  };
  explicit SyntaxTree(TSTree* tree) noexcept : tree_(tree) {}

  std::unique_ptr<TSTree, Deleter> tree_;
};

// The node and then its ancestors up to the root, found in one descent from the root. Tree-sitter
// finds a parent by descending from the root again, so climbing with ts_node_parent costs the
// square of the depth (deeply nested JSON); this costs the depth once.
std::vector<TSNode> node_and_ancestors(TSNode node);

}  // namespace vornelith::semantic_diff

#pragma once
// The three versions of a merge parsed and matched once: what the structural synthesis and the
// syntax rules of the classification work on.

#include <tree_sitter/api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/match_tree.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/tree_matcher.hpp"
#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {

using semantic_diff::EditAction;
using semantic_diff::EditActionKind;
using semantic_diff::Matching;
using semantic_diff::MatchTree;
using semantic_diff::NodeId;

struct AstContext {
  // Each match-tree node carries its byte range in its own version.
  MatchTree base_tree, ours_tree, theirs_tree;
  std::string base_text, ours_text, theirs_text;
  std::vector<EditAction> ours_ops, theirs_ops;  // base -> ours, base -> theirs, in script order
  Matching ours_matching, theirs_matching;       // base node -> its partner on that side
  semantic_diff::SyntaxTree base_syntax, ours_syntax, theirs_syntax;

  // Nothing when the language has no grammar or any version does not parse without errors.
  static std::optional<AstContext> build(std::string_view language, std::string_view base, std::string_view ours,
                                         std::string_view theirs);
};

// One side's edit script condensed.
struct SideOpSummary {
  std::vector<std::pair<NodeId, std::string>> updates;  // base node, its new value, in script order
  std::vector<bool> deleted;                            // by base node
  bool structural = false;        // moves a node, or inserts one that wraps existing content
  bool adds_new_content = false;  // inserts a node that wraps no existing content
  bool is_deleted(NodeId n) const { return n < deleted.size() && deleted[n]; }
};

// Whether the inserted side node, or a node below it, is the partner of some base node.
bool wraps_existing_content(NodeId inserted, const MatchTree& side_tree, const Matching& matching);

SideOpSummary summarize_side_ops(const std::vector<EditAction>& ops, const Matching& matching,
                                 const MatchTree& side_tree, size_t base_size);

// A set of base nodes, by id.
using NodeSet = std::vector<bool>;

// Every insert of the script, wherever it lies, and every delete, move and update of a node in
// `nodes`, in script order.
std::vector<const EditAction*> ops_in_region(const std::vector<EditAction>& ops, const NodeSet& nodes);

// Leaves in `slot` the named node that comes last in a pre-order walk of `node`'s subtree (the
// node included) among those whose range contains [start, end): in effect the deepest one. The
// slot is left untouched when none does. A node's children lie within its range, so the walk
// enters only nodes that contain the range.
void walk_enclosing(TSNode node, size_t start, size_t end, std::optional<TSNode>& slot);

// The node of the base tree that encloses a block whose base section lies at `location`.
std::optional<TSNode> enclosing_node(const AstContext& context, std::pair<size_t, size_t> location);

// The language id of a path.
std::optional<std::string> language_of_path(std::string_view path);

// Whether the language id has a grammar (without parsing anything).
bool language_has_grammar(const std::optional<std::string>& language);

// The structural synthesis: one side's move or new wrapper layered with the other side's pure
// content edits. Nothing when no pair of sides qualifies or the build must be abandoned.
std::optional<ThreeWayMerge> synthesize(const AstContext& context, std::string_view path,
                                        const std::optional<std::string>& language);

// The syntax rules of the classification, for a block whose base section lies within `enclosing`.
std::optional<std::pair<ConflictClass, std::string>> classify_by_syntax(const AstContext& context, TSNode enclosing);
// One side renamed an identifier that the other side's new code still uses.
std::optional<std::pair<ConflictClass, std::string>> classify_rename_propagation(
    const AstContext& context, const std::vector<const EditAction*>& ours_actions,
    const std::vector<const EditAction*>& theirs_actions);
// "kind: first line of the node", for the node enclosing a block.
std::string node_kind_by_syntax(const AstContext& context, TSNode enclosing);

}  // namespace vornelith::semantic_merge

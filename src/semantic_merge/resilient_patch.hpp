#pragma once
// A file's new text from a replayed delta's unified diff, falling back on the syntax-tree edit
// operations recorded beside it when the file no longer holds the text the diff was made against:
// the operations are relocated in the current text's tree by node type and node text. Pure and
// reentrant: a fresh parser and tree per call, no file work, no log (the caller logs the route).

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/ast_ops.hpp"

namespace vornelith::semantic_merge {

// The route that produced the text, or why none did. The names are the values' text form, as
// callers put them into log lines and messages.
enum class ResilientPath {
  Direct,           // the diff applied to the current text as it stands
  AstOpsRecovered,  // the syntax-tree operations were applied to the current text
  ParseFailed,      // the diff is not a unified diff; no text
  NoReference,      // neither the diff nor the operations applied; no text
};

std::string_view resilient_path_name(ResilientPath path);

struct ResilientPatchResult {
  std::optional<std::string> content;  // present exactly for Direct and AstOpsRecovered
  ResilientPath path = ResilientPath::NoReference;
};

// `path` only chooses the language; `current` is the file's present text; `operations` is the
// delta's list, nullptr when it has none (an empty list is not the same: it yields `current`).
// Never fails: every failure is a route.
ResilientPatchResult apply_patch_resilient(std::string_view path, std::string_view current, std::string_view patch,
                                           const std::vector<semantic_diff::AstEditOp>* operations);

// Where an inserted text goes: at `offset` of the current text, between `prefix` and `suffix`
// (each empty or one line feed).
struct InsertionPoint {
  uint32_t offset = 0;
  std::string prefix;
  std::string suffix;
  bool operator==(const InsertionPoint&) const = default;
};

// The insertion point of an anchor ("after" its node, or as its node's "first-child"), when
// exactly one node of `current`'s tree matches the anchor's kind and text.
std::optional<InsertionPoint> resolve_anchor_insertion_point(TSNode root, std::string_view current,
                                                             const semantic_diff::AstNodeAnchor& anchor);

// The byte ranges of the named nodes at or below `node`, in pre-order, whose kind is `node_type`
// (or `node_type` is the kind, ":" and more) and whose text in `current` is exactly `text`.
std::vector<std::pair<uint32_t, uint32_t>> find_ast_nodes_matching(TSNode node, std::string_view current,
                                                                   std::string_view node_type, std::string_view text);

// The outermost node at or below `node`, named or not, whose range is exactly `start`..`end`.
std::optional<TSNode> find_first_named_child_offset(TSNode node, uint32_t start, uint32_t end);

}  // namespace vornelith::semantic_merge

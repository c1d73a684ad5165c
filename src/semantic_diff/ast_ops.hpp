#pragma once
// The syntax-tree edit operations of a modified file, as a workspace delta records them beside its
// patch: which named nodes were inserted, deleted, updated or moved, their ranges and texts, and
// for inserted and moved nodes where they sit in the new tree. Written with all eight keys, absent
// values as null; read back from an object or an array of the eight values.

#include <tree_sitter/api.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

enum class AstEditOpKind { Insert, Delete, Update, Move };

// Where an inserted or moved node sits in the new tree: "after" the nearest named sibling before
// it, or "first-child" of its parent when no named sibling precedes it.
struct AstNodeAnchor {
  std::string position;
  std::string anchor_kind;  // the anchor node's plain kind
  std::string anchor_text;  // its whole text in the new version

  bool operator==(const AstNodeAnchor&) const = default;
  static constexpr std::string_view kRecordName = "AstNodeAnchor";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("position", &AstNodeAnchor::position),
                           field("anchor_kind", &AstNodeAnchor::anchor_kind),
                           field("anchor_text", &AstNodeAnchor::anchor_text));
  }
};

struct AstEditOp {
  AstEditOpKind kind = AstEditOpKind::Insert;
  std::string node_type;  // the match-tree label; the old node's for an update or a move
  std::optional<ByteRange> old_range;
  std::optional<ByteRange> new_range;
  std::string description;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<AstNodeAnchor> anchor;

  bool operator==(const AstEditOp&) const = default;
  static constexpr std::string_view kRecordName = "AstEditOp";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("kind", &AstEditOp::kind), field("node_type", &AstEditOp::node_type),
                           field("old_range", &AstEditOp::old_range), field("new_range", &AstEditOp::new_range),
                           field("description", &AstEditOp::description), field("old_text", &AstEditOp::old_text),
                           field("new_text", &AstEditOp::new_text), field("anchor", &AstEditOp::anchor));
  }
};

// The operations that turn the old text's tree into the new one's; nothing when the language has
// no grammar, either text does not parse without errors, or nothing changed.
std::optional<std::vector<AstEditOp>> try_ast_ops(std::string_view old_text, std::string_view new_text,
                                                  std::string_view language);

// The anchor of the node with exactly `range` in the new tree, when one can be derived.
std::optional<AstNodeAnchor> derive_insert_anchor(TSNode root, std::string_view new_text, ByteRange range);

// The first named node, in pre-order from `node`, whose range is exactly `range`.
std::optional<TSNode> find_at(TSNode node, ByteRange range);

}  // namespace vornelith::semantic_diff

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<semantic_diff::AstEditOpKind, std::string_view>, 4>
    kEnumNames<semantic_diff::AstEditOpKind>{{
        {semantic_diff::AstEditOpKind::Insert, "insert"},
        {semantic_diff::AstEditOpKind::Delete, "delete"},
        {semantic_diff::AstEditOpKind::Update, "update"},
        {semantic_diff::AstEditOpKind::Move, "move"},
    }};
}  // namespace vornelith::codec

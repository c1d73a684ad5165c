#pragma once
// The match tree: the ordered, labelled tree the tree matcher works on. Nodes live in one arena
// and are named by their index (`NodeId`). A node has a label (its syntax kind, with a declared
// name appended for declaration-like kinds), a value (its text, on leaves only) and a content
// hash of its text with whitespace runs folded. Trees converted from a parse also keep their
// source text and every node's byte range in it; hand-built trees may go without.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornelith::semantic_diff {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

// A byte range [start, end) of one text (the same alias as the diff records').
using ByteRange = std::pair<uint32_t, uint32_t>;

struct MatchNode {
  std::string label;
  std::optional<std::string> value;
  uint64_t hash = 0;
  NodeId parent = kNoNode;
  std::vector<NodeId> children;
  // Set only on trees that carry their source text.
  std::optional<ByteRange> range;
};

class MatchTree {
 public:
  // The root is the first node; the tree must be empty.
  NodeId add_root(std::string label, std::optional<std::string> value, uint64_t hash);
  // Appends a node as the last child of `parent`.
  NodeId add_child(NodeId parent, std::string label, std::optional<std::string> value, uint64_t hash);

  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  NodeId root() const { return nodes_.empty() ? kNoNode : 0; }
  bool contains(NodeId id) const { return id < nodes_.size(); }

  const MatchNode& node(NodeId id) const { return nodes_.at(id); }
  const std::string& label(NodeId id) const { return nodes_.at(id).label; }
  const std::optional<std::string>& value(NodeId id) const { return nodes_.at(id).value; }
  uint64_t hash(NodeId id) const { return nodes_.at(id).hash; }
  NodeId parent(NodeId id) const { return nodes_.at(id).parent; }
  const std::vector<NodeId>& children(NodeId id) const { return nodes_.at(id).children; }
  bool is_leaf(NodeId id) const { return nodes_.at(id).children.empty(); }

  // A node, then its children's subtrees in order; from the root, or from `from`.
  std::vector<NodeId> preorder() const { return preorder(root()); }
  std::vector<NodeId> preorder(NodeId from) const;
  // Children's subtrees in order, then the node.
  std::vector<NodeId> postorder() const { return postorder(root()); }
  std::vector<NodeId> postorder(NodeId from) const;

  // Source text and byte ranges, for trees converted from a parse.
  void set_source(std::string text) { source_ = std::move(text); has_source_ = true; }
  bool has_source() const { return has_source_; }
  const std::string& source() const { return source_; }
  void set_range(NodeId id, ByteRange range) { nodes_.at(id).range = range; }
  const std::optional<ByteRange>& range(NodeId id) const { return nodes_.at(id).range; }
  // The source bytes of a node's range; empty when the tree has no source or the node no range.
  std::string_view text(NodeId id) const;

 private:
  std::vector<MatchNode> nodes_;
  std::string source_;
  bool has_source_ = false;
};

// SipHash-1-3 (zero key) of the bytes, with every maximal run of ASCII whitespace (space, tab,
// line feed, form feed, carriage return; not vertical tab) fed as one space: texts that differ
// only in the amount or kind of whitespace hash alike. The empty text gives 0xd1fba762150c532c.
uint64_t content_hash(std::string_view bytes);
// The same over source[start, end); the range must lie within the source.
uint64_t content_hash(std::string_view source, uint32_t start, uint32_t end);
// Whether two texts are equal once whitespace runs are folded as `content_hash` folds them.
bool folded_text_equal(std::string_view a, std::string_view b);

// Pre-order position of every node (the root is 0).
std::unordered_map<NodeId, uint32_t> build_nodeid_index_map(const MatchTree& tree);

}  // namespace vornelith::semantic_diff

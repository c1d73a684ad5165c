#pragma once
// The match tree: the ordered, labelled tree the tree matcher works on. Nodes live in one arena
// and are named by their index (`NodeId`). A node has a label (its syntax kind, with a declared
// name appended for declaration-like kinds), a value (its text, on leaves only) and a content
// hash of its text with whitespace runs folded. Trees converted from a parse also keep their
// source text and every node's byte range in it; hand-built trees may go without.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// Labels are interned per tree: `label_id` numbers the distinct labels of one tree.
using LabelId = uint32_t;

class MatchTree {
 public:
  // The root is the first node; the tree must be empty.
  NodeId add_root(std::string_view label, std::optional<std::string> value, uint64_t hash);
  // Appends a node as the last child of `parent`.
  NodeId add_child(NodeId parent, std::string_view label, std::optional<std::string> value, uint64_t hash);
  // The same with a label already interned in this tree.
  NodeId add_child_labelled(NodeId parent, LabelId label, std::optional<std::string> value, uint64_t hash);
  LabelId intern_label(std::string_view label);

  // Room for this many nodes, and for this many children of a node: saves reallocations.
  void reserve(size_t nodes);
  void reserve_children(NodeId id, size_t count);

  size_t size() const { return parents_.size(); }
  bool empty() const { return parents_.empty(); }
  NodeId root() const { return parents_.empty() ? kNoNode : 0; }
  bool contains(NodeId id) const { return id < parents_.size(); }

  const std::string& label(NodeId id) const { return labels_[label_ids_.at(id)]; }
  LabelId label_id(NodeId id) const { return label_ids_.at(id); }
  size_t label_count() const { return labels_.size(); }
  const std::string& label_name(LabelId label) const { return labels_.at(label); }
  const std::optional<std::string>& value(NodeId id) const { return values_.at(id); }
  uint64_t hash(NodeId id) const { return hashes_.at(id); }
  NodeId parent(NodeId id) const { return parents_.at(id); }
  // Valid until the next node is added.
  std::span<const NodeId> children(NodeId id) const {
    const ChildSlice& s = child_slices_.at(id);
    return {child_pool_.data() + s.offset, s.count};
  }
  bool is_leaf(NodeId id) const { return child_slices_.at(id).count == 0; }

  // A node, then its children's subtrees in order; from the root, or from `from`. A tree whose
  // nodes were added in that order (as a parse's conversion adds them) gives its ids in order.
  std::vector<NodeId> preorder() const { return preorder(root()); }
  std::vector<NodeId> preorder(NodeId from) const;
  // Children's subtrees in order, then the node.
  std::vector<NodeId> postorder() const { return postorder(root()); }
  std::vector<NodeId> postorder(NodeId from) const;

  // Source text and byte ranges, for trees converted from a parse.
  void set_source(std::string text) { source_ = std::move(text); has_source_ = true; }
  bool has_source() const { return has_source_; }
  const std::string& source() const { return source_; }
  void set_range(NodeId id, ByteRange range) { ranges_.at(id) = range; }
  const std::optional<ByteRange>& range(NodeId id) const { return ranges_.at(id); }
  // The source bytes of a node's range; empty when the tree has no source or the node no range.
  std::string_view text(NodeId id) const;

 private:
  NodeId append(NodeId parent, LabelId label, std::optional<std::string> value, uint64_t hash);
  // Moves a node's children to the end of the pool with room for `capacity`.
  void move_children(NodeId id, uint32_t capacity);

  // One entry per node, by id.
  std::vector<LabelId> label_ids_;
  std::vector<std::optional<std::string>> values_;
  std::vector<uint64_t> hashes_;
  std::vector<NodeId> parents_;
  // Each node's children: a slice of one pool, in the order they were added (a vector per node
  // cost an allocation per inner node to build and to free, and scattered them in memory).
  struct ChildSlice {
    uint32_t offset = 0, count = 0, capacity = 0;
  };
  std::vector<ChildSlice> child_slices_;
  std::vector<NodeId> child_pool_;
  std::vector<std::optional<ByteRange>> ranges_;  // set only on trees that carry their source
  // The distinct labels.
  std::vector<std::string> labels_;
  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, LabelId, LabelHash, std::equal_to<>> label_index_;
  std::string source_;
  bool has_source_ = false;
  // Whether every node so far was added as the last child of a node on the path from the root to
  // the node added before it (so that ids are pre-order positions), and that path while so.
  bool in_preorder_ = true;
  std::vector<NodeId> last_path_;
};

// SipHash-1-3 (zero key) of the bytes, with every maximal run of ASCII whitespace (space, tab,
// line feed, form feed, carriage return; not vertical tab) fed as one space: texts that differ
// only in the amount or kind of whitespace hash alike. The empty text gives 0xd1fba762150c532c.
uint64_t content_hash(std::string_view bytes);
// The same over source[start, end); the range must lie within the source.
uint64_t content_hash(std::string_view source, uint32_t start, uint32_t end);
// content_hash over many ranges of one source: the source is folded once, so that each range's
// hash reads its folded bytes in one piece (the same hash, since a range that starts or ends inside
// a whitespace run folds that part of the run to one space too).
class FoldedSource {
 public:
  explicit FoldedSource(std::string_view source);
  // content_hash(source, start, end).
  uint64_t hash(uint32_t start, uint32_t end) const;

 private:
  // The position in folded_ of the byte standing for source byte b.
  uint32_t folded_index(uint32_t b) const;

  std::string folded_;
  // Bit b: source byte b is folded into the whitespace byte before it. With the count of such
  // bytes before each word, a byte's folded position is a count away (an index per byte would be
  // four times the source's size to build and fill).
  std::vector<uint64_t> dropped_;
  std::vector<uint32_t> dropped_before_;
};
// Whether two texts are equal once whitespace runs are folded as `content_hash` folds them.
bool folded_text_equal(std::string_view a, std::string_view b);

// Pre-order position of every node (the root is 0).
std::unordered_map<NodeId, uint32_t> build_nodeid_index_map(const MatchTree& tree);

}  // namespace vornelith::semantic_diff

/*
 * Stores a tree as parallel arrays indexed by node id, with all child lists as slices of one pool,
 * and provides the whitespace-folding hashes and comparison that go with it. Every node enters
 * through append, which keeps the arrays equally long and files the node under its parent. A
 * parent therefore has a smaller id than its children. The tree does not compute hashes itself:
 * callers pass them in, from content_hash or FoldedSource, which must agree.
 */
#include "semantic_diff/match_tree.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/siphash.hpp"

namespace vornelith::semantic_diff {

LabelId MatchTree::intern_label(std::string_view label) {
  auto it = label_index_.find(label);
  if (it != label_index_.end()) return it->second;
  // The id is the label's index in labels_, so it is taken before the push.
  const auto id = static_cast<LabelId>(labels_.size());
  labels_.emplace_back(label);
  // The map's key is a copy of its own, so growth of labels_ does not disturb it.
  label_index_.emplace(labels_.back(), id);
  return id;
}

void MatchTree::reserve(size_t nodes) {
  label_ids_.reserve(nodes);
  values_.reserve(nodes);
  hashes_.reserve(nodes);
  parents_.reserve(nodes);
  child_slices_.reserve(nodes);
  child_pool_.reserve(nodes);
  ranges_.reserve(nodes);
}

void MatchTree::reserve_children(NodeId id, size_t count) {
  // The checked access throws for an unknown id before move_children indexes without a check.
  if (count > child_slices_.at(id).capacity) move_children(id, static_cast<uint32_t>(count));
}

// The capacity must be at least the current count. The old places stay in the pool unused.
void MatchTree::move_children(NodeId id, uint32_t capacity) {
  ChildSlice& s = child_slices_[id];
  const auto offset = static_cast<uint32_t>(child_pool_.size());
  child_pool_.resize(child_pool_.size() + capacity, kNoNode);
  // Iterators are taken after the resize, which may have moved the pool's storage.
  std::copy_n(child_pool_.begin() + s.offset, s.count, child_pool_.begin() + offset);
  s.offset = offset;
  s.capacity = capacity;
}

NodeId MatchTree::append(NodeId parent, LabelId label, std::optional<std::string> value, uint64_t hash) {
  // Tested before the first push, so a refused node leaves the arrays in step.
  if (label >= labels_.size()) throw std::out_of_range("match tree label out of range");
  const auto id = static_cast<NodeId>(parents_.size());
  label_ids_.push_back(label);
  values_.push_back(std::move(value));
  hashes_.push_back(hash);
  parents_.push_back(parent);
  child_slices_.emplace_back();
  ranges_.emplace_back();
  // After nodes 0, 1 under 0 and 2 under 1, the path is 0, 1, 2. Adding 3 under 0 cuts it to 0 and
  // makes it 0, 3, still in pre-order. Adding 4 under 1 then empties the path, and the flag is off
  // for good.
  if (in_preorder_) {
    while (!last_path_.empty() && last_path_.back() != parent) last_path_.pop_back();
    if (last_path_.empty() && parent != kNoNode) {
      in_preorder_ = false;
    } else {
      last_path_.push_back(id);
    }
  }
  if (parent != kNoNode) {
    ChildSlice& s = child_slices_[parent];
    // The first child gets 4 places. If another slice has been placed behind them by the fifth
    // child, the slice moves to 8 new ones. The test for a capacity above zero matters while the
    // pool is empty, where doubling zero would make no room.
    if (s.count == s.capacity) {
      // A slice at the end of the pool grows in place; any other moves there, twice as large.
      if (s.offset + s.capacity == child_pool_.size() && s.capacity > 0) {
        child_pool_.resize(child_pool_.size() + s.capacity, kNoNode);
        s.capacity *= 2;
      } else {
        move_children(parent, std::max<uint32_t>(4, 2 * s.capacity));
      }
    }
    child_pool_[s.offset + s.count++] = id;
  }
  return id;
}

NodeId MatchTree::add_root(std::string_view label, std::optional<std::string> value, uint64_t hash) {
  // Keeps the root at id 0, which root() relies on.
  if (!empty()) throw std::logic_error("match tree already has a root");
  return append(kNoNode, intern_label(label), std::move(value), hash);
}

NodeId MatchTree::add_child(NodeId parent, std::string_view label, std::optional<std::string> value, uint64_t hash) {
  return add_child_labelled(parent, intern_label(label), std::move(value), hash);
}

NodeId MatchTree::add_child_labelled(NodeId parent, LabelId label, std::optional<std::string> value, uint64_t hash) {
  // Also refuses kNoNode as a parent, so no second root can slip in.
  if (parent >= size()) throw std::out_of_range("match tree parent out of range");
  return append(parent, label, std::move(value), hash);
}

std::vector<NodeId> MatchTree::preorder(NodeId from) const {
  std::vector<NodeId> out;
  if (from >= size()) return out;
  // Ids are already pre-order positions here, so counting up replaces the walk.
  if (in_preorder_ && from == root()) {
    out.resize(size());
    std::iota(out.begin(), out.end(), NodeId{0});
    return out;
  }
  if (from == root()) out.reserve(size());
  std::vector<NodeId> stack{from};
  while (!stack.empty()) {
    const NodeId n = stack.back();
    stack.pop_back();
    out.push_back(n);
    const auto kids = children(n);
    // Pushed in reverse so that the first child is popped first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::vector<NodeId> MatchTree::postorder(NodeId from) const {
  std::vector<NodeId> out;
  if (from >= size()) return out;
  if (from == root()) out.reserve(size());
  // Each frame: a node and how many of its children have been entered.
  std::vector<std::pair<NodeId, size_t>> stack{{from, 0}};
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const auto kids = children(n);
    if (next < kids.size()) {
      // The child is read and the counter advanced before the push, which may reallocate the stack
      // and leave n and next dangling.
      const NodeId child = kids[next++];
      stack.emplace_back(child, 0);
    } else {
      out.push_back(n);
      stack.pop_back();
    }
  }
  return out;
}

std::string_view MatchTree::text(NodeId id) const {
  const auto& r = ranges_.at(id);
  // A reversed range or one past the source reads as empty, while an unknown id throws.
  if (!has_source_ || !r || r->first > r->second || r->second > source_.size()) return {};
  return std::string_view(source_).substr(r->first, r->second - r->first);
}

namespace {

bool is_folded_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Nothing is trimmed: a leading or trailing run still counts as one space, so "a" and " a" are
// different input.
uint64_t content_hash(std::string_view bytes) {
  SipHasher13 h;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    if (is_folded_space(bytes[i])) {
      while (j < bytes.size() && is_folded_space(bytes[j])) ++j;
      h.write_byte(' ');
    } else {
      while (j < bytes.size() && !is_folded_space(bytes[j])) ++j;
      h.write(bytes.substr(i, j - i));
    }
    i = j;
  }
  return h.finish();
}

uint64_t content_hash(std::string_view source, uint32_t start, uint32_t end) {
  return content_hash(source.substr(start, end - start));
}

// For "a  b" the folded text is "a b" and bit 2 is set, for the second space.
FoldedSource::FoldedSource(std::string_view source)
    : dropped_((source.size() + 63) / 64, 0), dropped_before_(dropped_.size(), 0) {
  folded_.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (!is_folded_space(source[i])) {
      folded_ += source[i];
    } else if (i == 0 || !is_folded_space(source[i - 1])) {
      folded_ += ' ';
    } else {
      dropped_[i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
  uint32_t count = 0;
  for (size_t w = 0; w < dropped_.size(); ++w) {
    // Counts the dropped bytes in earlier words only; folded_index adds those of the word itself.
    dropped_before_[w] = count;
    count += static_cast<uint32_t>(__builtin_popcountll(dropped_[w]));
  }
}

uint32_t FoldedSource::folded_index(uint32_t b) const {
  // Bytes kept up to and including b, less one; a dropped byte lands on the kept one of its run.
  const uint32_t w = b >> 6, bit = b & 63;
  // Covers bits 0 to bit inclusive. In "a  b", byte 3 has mask 15 and one dropped byte, so it maps
  // to 2; byte 2 maps to 1, the kept space.
  const uint64_t through = bit == 63 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1;
  const uint32_t dropped = dropped_before_[w] + static_cast<uint32_t>(__builtin_popcountll(dropped_[w] & through));
  return b - dropped;
}

uint64_t FoldedSource::hash(uint32_t start, uint32_t end) const {
  SipHasher13 h;
  // An empty range must not reach folded_index, as end - 1 would wrap at 0.
  if (start < end) {
    const uint32_t first = folded_index(start), last = folded_index(end - 1);
    h.write(std::string_view(folded_).substr(first, last - first + 1));
  }
  return h.finish();
}

bool folded_text_equal(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    const bool a_end = i == a.size(), b_end = j == b.size();
    // Both must end together: "a" and "a " differ, since the trailing run stands for a space.
    if (a_end || b_end) return a_end && b_end;
    const bool a_space = is_folded_space(a[i]), b_space = is_folded_space(b[j]);
    if (a_space != b_space) return false;
    if (a_space) {
      while (i < a.size() && is_folded_space(a[i])) ++i;
      while (j < b.size() && is_folded_space(b[j])) ++j;
    } else {
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
    }
  }
}

std::unordered_map<NodeId, uint32_t> build_nodeid_index_map(const MatchTree& tree) {
  std::unordered_map<NodeId, uint32_t> map;
  map.reserve(1024);
  uint32_t position = 0;
  // Covers what the root reaches; an empty tree gives an empty map.
  for (NodeId id : tree.preorder()) map.emplace(id, position++);
  return map;
}

}  // namespace vornelith::semantic_diff

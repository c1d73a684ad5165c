#include "semantic_diff/match_tree.hpp"

#include <stdexcept>
#include <utility>

#include "common/siphash.hpp"

namespace vornelith::semantic_diff {

NodeId MatchTree::add_root(std::string label, std::optional<std::string> value, uint64_t hash) {
  if (!nodes_.empty()) throw std::logic_error("match tree already has a root");
  nodes_.push_back(MatchNode{std::move(label), std::move(value), hash, kNoNode, {}, std::nullopt});
  return 0;
}

NodeId MatchTree::add_child(NodeId parent, std::string label, std::optional<std::string> value, uint64_t hash) {
  if (parent >= nodes_.size()) throw std::out_of_range("match tree parent out of range");
  const auto id = static_cast<NodeId>(nodes_.size());
  nodes_.push_back(MatchNode{std::move(label), std::move(value), hash, parent, {}, std::nullopt});
  nodes_[parent].children.push_back(id);
  return id;
}

std::vector<NodeId> MatchTree::preorder(NodeId from) const {
  std::vector<NodeId> out;
  if (from >= nodes_.size()) return out;
  std::vector<NodeId> stack{from};
  while (!stack.empty()) {
    const NodeId n = stack.back();
    stack.pop_back();
    out.push_back(n);
    const auto& kids = nodes_[n].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::vector<NodeId> MatchTree::postorder(NodeId from) const {
  std::vector<NodeId> out;
  if (from >= nodes_.size()) return out;
  // Each frame: a node and how many of its children have been entered.
  std::vector<std::pair<NodeId, size_t>> stack{{from, 0}};
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const auto& kids = nodes_[n].children;
    if (next < kids.size()) {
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
  const auto& r = nodes_.at(id).range;
  if (!has_source_ || !r || r->first > r->second || r->second > source_.size()) return {};
  return std::string_view(source_).substr(r->first, r->second - r->first);
}

namespace {

bool is_folded_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Calls `emit` with each byte of the text as `content_hash` sees it.
template <typename Emit>
void for_each_folded_byte(std::string_view bytes, Emit&& emit) {
  bool in_space = false;
  for (char c : bytes) {
    if (is_folded_space(c)) {
      if (!in_space) emit(' ');
      in_space = true;
    } else {
      emit(c);
      in_space = false;
    }
  }
}

}  // namespace

uint64_t content_hash(std::string_view bytes) {
  SipHasher13 h;
  for_each_folded_byte(bytes, [&](char c) { h.write_byte(static_cast<uint8_t>(c)); });
  return h.finish();
}

uint64_t content_hash(std::string_view source, uint32_t start, uint32_t end) {
  return content_hash(source.substr(start, end - start));
}

bool folded_text_equal(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    const bool a_end = i == a.size(), b_end = j == b.size();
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
  for (NodeId id : tree.preorder()) map.emplace(id, position++);
  return map;
}

}  // namespace vornelith::semantic_diff

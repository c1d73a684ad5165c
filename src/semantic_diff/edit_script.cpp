#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/budget.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vornelith::semantic_diff {

namespace {

// The children of every working node, in order, as one implicit treap per parent: ordered by
// position, heap-ordered by a fixed pseudo-random priority per node. A child's index, an insert
// at an index and a removal each cost time logarithmic in the parent's child count, where a plain
// list would scan or shift the whole of it (a file of 87,000 top-level statements is one parent).
class ChildLists {
 public:
  // Room for the nodes [0, n); new nodes are in no list.
  void grow(size_t n) {
    while (nodes_.size() < n) {
      Node node;
      node.priority = splitmix(nodes_.size());
      nodes_.push_back(node);
      roots_.push_back(kNoNode);
    }
  }

  uint32_t count(NodeId parent) const { return weight(roots_[parent]); }

  // Index of w among its parent's children.
  uint32_t index_of(NodeId w) const {
    uint32_t index = weight(nodes_[w].left);
    for (NodeId c = w, p = nodes_[w].up; p != kNoNode; c = p, p = nodes_[p].up)
      if (nodes_[p].right == c) index += weight(nodes_[p].left) + 1;
    return index;
  }

  // Puts w (in no list) at index k of parent's children (at the end when k is past it).
  void insert(NodeId parent, NodeId w, uint32_t k) {
    Node& n = nodes_[w];
    n.left = n.right = n.up = kNoNode;
    n.weight = 1;
    NodeId cur = roots_[parent];
    if (cur == kNoNode) {
      roots_[parent] = w;
      return;
    }
    k = std::min(k, nodes_[cur].weight);
    while (true) {
      Node& c = nodes_[cur];
      ++c.weight;
      const uint32_t left = weight(c.left);
      NodeId& next = k <= left ? c.left : c.right;
      if (k > left) k -= left + 1;
      if (next == kNoNode) {
        next = w;
        break;
      }
      cur = next;
    }
    nodes_[w].up = cur;
    while (nodes_[w].up != kNoNode && nodes_[w].priority > nodes_[nodes_[w].up].priority) rotate_up(parent, w);
  }

  // Takes w out of parent's children.
  void erase(NodeId parent, NodeId w) {
    while (nodes_[w].left != kNoNode || nodes_[w].right != kNoNode) {
      const NodeId l = nodes_[w].left, r = nodes_[w].right;
      rotate_up(parent, l == kNoNode || (r != kNoNode && nodes_[r].priority > nodes_[l].priority) ? r : l);
    }
    const NodeId p = nodes_[w].up;
    if (p == kNoNode) {
      roots_[parent] = kNoNode;
    } else {
      (nodes_[p].left == w ? nodes_[p].left : nodes_[p].right) = kNoNode;
      for (NodeId a = p; a != kNoNode; a = nodes_[a].up) --nodes_[a].weight;
    }
    nodes_[w].up = kNoNode;
  }

  // Parent's children in order.
  void collect(NodeId parent, std::vector<NodeId>& out) const {
    out.clear();
    std::vector<NodeId>& stack = stack_;
    stack.clear();
    NodeId cur = roots_[parent];
    while (cur != kNoNode || !stack.empty()) {
      while (cur != kNoNode) {
        stack.push_back(cur);
        cur = nodes_[cur].left;
      }
      cur = stack.back();
      stack.pop_back();
      out.push_back(cur);
      cur = nodes_[cur].right;
    }
  }

 private:
  struct Node {
    NodeId left = kNoNode, right = kNoNode, up = kNoNode;
    uint32_t weight = 1;  // nodes in this subtree of the treap
    uint64_t priority = 0;
  };

  static uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  uint32_t weight(NodeId n) const { return n == kNoNode ? 0 : nodes_[n].weight; }
  void pull(NodeId n) { nodes_[n].weight = 1 + weight(nodes_[n].left) + weight(nodes_[n].right); }

  // Lifts x above its treap parent, keeping the order.
  void rotate_up(NodeId list, NodeId x) {
    const NodeId p = nodes_[x].up, g = nodes_[p].up;
    if (nodes_[p].left == x) {
      nodes_[p].left = nodes_[x].right;
      if (nodes_[x].right != kNoNode) nodes_[nodes_[x].right].up = p;
      nodes_[x].right = p;
    } else {
      nodes_[p].right = nodes_[x].left;
      if (nodes_[x].left != kNoNode) nodes_[nodes_[x].left].up = p;
      nodes_[x].left = p;
    }
    nodes_[p].up = x;
    nodes_[x].up = g;
    if (g == kNoNode) roots_[list] = x;
    else (nodes_[g].left == p ? nodes_[g].left : nodes_[g].right) = x;
    pull(p);
    pull(x);
  }

  std::vector<Node> nodes_;
  std::vector<NodeId> roots_;  // per parent, its treap's root
  mutable std::vector<NodeId> stack_;
};

// The old tree as the script reshapes it: old nodes keep their ids, inserted nodes follow, and
// one virtual root sits above each tree so that roots can be inserted, moved and deleted too.
class ScriptBuilder {
 public:
  ScriptBuilder(const MatchTree& old_tree, const MatchTree& new_tree, const Matching& matching)
      : old_(old_tree), new_(new_tree), n_old_(static_cast<NodeId>(old_tree.size())),
        n_new_(static_cast<NodeId>(new_tree.size())) {
    // Working nodes: old nodes [0, n_old), the virtual root n_old, inserted nodes after it.
    const size_t w = n_old_ + 1;
    parent_.assign(w, kNoNode);
    children_.grow(w);
    partner_.assign(w, kNoNode);
    for (NodeId id = 0; id < n_old_; ++id) {
      parent_[id] = old_.parent(id) == kNoNode ? fake_w() : old_.parent(id);
      const auto& kids = old_.children(id);
      for (uint32_t k = 0; k < kids.size(); ++k) children_.insert(id, kids[k], k);
    }
    if (n_old_ > 0) children_.insert(fake_w(), old_.root(), 0);
    // New side: nodes [0, n_new) and the virtual root n_new.
    working_of_new_.assign(n_new_ + 1, kNoNode);
    in_order_dst_.assign(n_new_ + 1, 0);
    for (const auto& [x, y] : matching.pairs()) {
      if (x < n_old_ && y < n_new_) {
        partner_[x] = y;
        working_of_new_[y] = x;
      }
    }
    partner_[fake_w()] = fake_x();
    working_of_new_[fake_x()] = fake_w();
    // Values compared in one pass in node order, not in the breadth-first order of the walk below,
    // which reads both trees' values all over: each working node is compared once, with its old
    // value, so the answers are the same.
    updated_.assign(n_new_, 0);
    for (NodeId y = 0; y < n_new_; ++y) {
      const NodeId x = working_of_new_[y];
      if (x != kNoNode) updated_[y] = old_.value(x) != new_.value(y);
    }
    positions_.assign(n_new_, 0);
    for (NodeId id = 0; id < n_new_; ++id) {
      const auto& kids = new_.children(id);
      for (uint32_t k = 0; k < kids.size(); ++k) positions_[kids[k]] = k;
    }
    if (n_new_ > 0) new_root_list_ = {new_.root()};
  }

  std::vector<EditAction> run() {
    if (n_new_ > 0) {
      std::vector<NodeId> queue{new_.root()};
      for (size_t i = 0; i < queue.size(); ++i) {
        check_budget();
        const NodeId x = queue[i];
        visit(x);
        for (NodeId c : new_.children(x)) queue.push_back(c);
      }
    }
    for (NodeId w : working_postorder()) {
      check_budget();
      if (w < n_old_ && partner_[w] == kNoNode) actions_.push_back(EditAction{EditActionKind::Delete, w, kNoNode, kNoNode, 0});
    }
    return std::move(actions_);
  }

 private:
  NodeId fake_w() const { return n_old_; }
  NodeId fake_x() const { return n_new_; }
  NodeId new_parent(NodeId x) const { return new_.parent(x) == kNoNode ? fake_x() : new_.parent(x); }
  std::span<const NodeId> new_children(NodeId x) const { return x == fake_x() ? new_root_list_ : new_.children(x); }
  static NodeId real(NodeId parent, NodeId fake) { return parent == fake ? kNoNode : parent; }

  uint32_t index_in_parent(NodeId w) const { return children_.index_of(w); }
  void detach(NodeId w) { children_.erase(parent_[w], w); }
  void attach(NodeId w, NodeId parent, uint32_t k) {
    children_.insert(parent, w, k);
    parent_[w] = parent;
  }

  // Where x's counterpart goes among its working parent's children: just after the counterpart
  // of x's nearest left sibling that is already in order, else first.
  uint32_t find_pos(NodeId x) const {
    const auto& siblings = new_children(new_parent(x));
    const uint32_t xpos = new_.parent(x) == kNoNode ? 0 : positions_[x];
    for (uint32_t i = xpos; i-- > 0;) {
      if (in_order_dst_[siblings[i]]) return index_in_parent(working_of_new_[siblings[i]]) + 1;
    }
    return 0;
  }

  void visit(NodeId x) {
    const NodeId y = new_parent(x);
    const NodeId z = working_of_new_[y];
    NodeId w = working_of_new_[x];
    if (w == kNoNode) {
      const uint32_t k = find_pos(x);
      w = static_cast<NodeId>(parent_.size());
      parent_.push_back(kNoNode);
      children_.grow(parent_.size());
      partner_.push_back(x);
      working_of_new_[x] = w;
      actions_.push_back(EditAction{EditActionKind::Insert, kNoNode, x, real(y, fake_x()), k});
      attach(w, z, k);
    } else {
      if (updated_[x]) actions_.push_back(EditAction{EditActionKind::Update, w, x, kNoNode, 0});
      if (parent_[w] != z) {
        const uint32_t k = find_pos(x);
        actions_.push_back(EditAction{EditActionKind::Move, w, x, real(y, fake_x()), k});
        detach(w);
        attach(w, z, k);
      }
    }
    in_order_dst_[x] = 1;
    align_children(w, x);
  }

  // Puts the matched children of w that belong under x in x's order, moving the fewest: those
  // outside a longest run already in order.
  void align_children(NodeId w, NodeId x) {
    for (NodeId c : new_.children(x)) in_order_dst_[c] = 0;
    // Matched children of x whose counterpart sits under w, in x's order.
    auto& s2 = s2_;
    s2.clear();
    for (NodeId c : new_.children(x)) {
      const NodeId a = working_of_new_[c];
      if (a != kNoNode && parent_[a] == w) s2.push_back(c);
    }
    if (s2.empty()) return;
    // s2's indices in the order of the counterparts under w.
    auto& by_src = by_src_;
    by_src.clear();
    {
      auto& idx = index_pairs_;  // (index among w's children, index in s2)
      idx.clear();
      if (s2.size() > 1) {
        for (uint32_t j = 0; j < s2.size(); ++j) idx.emplace_back(children_.index_of(working_of_new_[s2[j]]), j);
        std::sort(idx.begin(), idx.end());
      } else {
        idx.emplace_back(0, 0);
      }
      for (const auto& p : idx) by_src.push_back(p.second);
    }
    // Longest increasing run of s2 indices in the old order: those stay.
    auto& tails = tails_;
    auto& tail_at = tail_at_;
    auto& prev = prev_;
    tails.clear();
    tail_at.clear();
    prev.assign(by_src.size(), UINT32_MAX);
    for (uint32_t i = 0; i < by_src.size(); ++i) {
      const uint32_t v = by_src[i];
      const auto it = std::lower_bound(tails.begin(), tails.end(), v);
      const size_t pos = static_cast<size_t>(it - tails.begin());
      if (pos > 0) prev[i] = tail_at[pos - 1];
      if (it == tails.end()) {
        tails.push_back(v);
        tail_at.push_back(i);
      } else {
        *it = v;
        tail_at[pos] = i;
      }
    }
    auto& stays = stays_;
    stays.assign(s2.size(), 0);
    for (uint32_t i = tail_at.back(); i != UINT32_MAX; i = prev[i]) stays[by_src[i]] = 1;
    for (uint32_t j = 0; j < s2.size(); ++j) {
      if (stays[j]) in_order_dst_[s2[j]] = 1;
    }
    if (tails.size() == s2.size()) return;
    // Copied: find_pos and the moves below do not touch these buffers, but keep them apart.
    const std::vector<NodeId> order(s2.begin(), s2.end());
    const std::vector<char> keep(stays.begin(), stays.end());
    for (uint32_t j = 0; j < order.size(); ++j) {
      if (keep[j]) continue;
      const NodeId b = order[j];
      const NodeId a = working_of_new_[b];
      detach(a);
      const uint32_t k = find_pos(b);
      actions_.push_back(EditAction{EditActionKind::Move, a, b, x, k});
      attach(a, w, k);
      in_order_dst_[b] = 1;
    }
  }

  std::vector<NodeId> working_postorder() const {
    // Every working node's children in order, one node's after another's.
    const size_t n = parent_.size();
    std::vector<uint32_t> first(n + 1, 0);
    for (NodeId p = 0; p < n; ++p) first[p + 1] = first[p] + children_.count(p);
    std::vector<NodeId> kids(first[n]), scratch;
    for (NodeId p = 0; p < n; ++p) {
      if (first[p + 1] == first[p]) continue;
      children_.collect(p, scratch);
      std::copy(scratch.begin(), scratch.end(), kids.begin() + first[p]);
    }
    std::vector<NodeId> out;
    std::vector<std::pair<NodeId, uint32_t>> stack{{fake_w(), first[fake_w()]}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < first[node + 1]) {
        const NodeId c = kids[next++];
        stack.emplace_back(c, first[c]);
      } else {
        if (node != fake_w()) out.push_back(node);
        stack.pop_back();
      }
    }
    return out;
  }

  const MatchTree& old_;
  const MatchTree& new_;
  NodeId n_old_, n_new_;
  std::vector<NodeId> parent_;
  ChildLists children_;
  std::vector<char> updated_;           // new node -> matched to an old node of another value
  std::vector<NodeId> partner_;         // working node -> new node
  std::vector<NodeId> working_of_new_;  // new node -> working node
  std::vector<char> in_order_dst_;
  std::vector<uint32_t> positions_;     // new node -> index among its parent's children
  std::vector<NodeId> new_root_list_;
  std::vector<EditAction> actions_;
  // Scratch buffers of align_children, kept between calls.
  std::vector<NodeId> s2_;
  std::vector<uint32_t> by_src_, tails_, tail_at_, prev_;
  std::vector<std::pair<uint32_t, uint32_t>> index_pairs_;
  std::vector<char> stays_;
};

}  // namespace

std::vector<EditAction> compute_edit_script(const MatchTree& old_tree, const MatchTree& new_tree,
                                            const Matching& matching) {
  return ScriptBuilder(old_tree, new_tree, matching).run();
}

TreeDiff diff_trees(const MatchTree& old_tree, const MatchTree& new_tree, const MatcherOptions& options) {
  TreeDiff diff;
  diff.matching = match_trees(old_tree, new_tree, options);
  diff.actions = compute_edit_script(old_tree, new_tree, diff.matching);
  return diff;
}

}  // namespace vornelith::semantic_diff

/*
 * Checks the matching and the edit script that diff_trees returns, on written, generated and
 * random trees. A written case goes from an s-expression to a plain tree, then to one with hashes,
 * and two such trees are diffed. Exact expectations cover the small cases; for the rest the script
 * is replayed on a working copy of the old tree, which must end up equal to the new one. The
 * replay needs the matching from the same diff, because actions name parents by new node id.
 * Random cases are seeded by their loop counter, so a seed named in a failure can be run again.
 */
#include "semantic_diff/tree_matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/small_stack.hpp"

namespace vornelith::semantic_diff {
namespace {

// Hand-built trees from a small s-expression: "(label child...)", a leaf "(label=value)".
// A node's hash is the content hash of its leaf values joined by spaces, standing in for its text.
MatchTree tree_of(const std::string& text) {
  // Parentheses are tokens of one character and spaces only separate, so "(args (id=a))" becomes
  // "(", "args", "(", "id=a", ")", ")".
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '(' || text[i] == ')') {
      tokens.emplace_back(1, text[i++]);
    } else if (text[i] == ' ') {
      ++i;
    } else {
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '(' && text[j] != ')') ++j;
      tokens.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  MatchTree t;
  // Nodes whose parenthesis is still open, innermost last; the last one is the parent of the next
  // atom. The text must be balanced, since each ")" pops without checking.
  std::vector<NodeId> open;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    if (tok == ")") {
      open.pop_back();
      continue;
    }
    const bool inner = tok == "(";
    // The atom after "(" is consumed here, so the loop never sees it as a token of its own. An
    // atom without a parenthesis becomes a childless node and is never opened.
    const std::string atom = inner ? tokens[++i] : tok;
    const auto eq = atom.find('=');
    std::optional<std::string> value;
    if (eq != std::string::npos) value = atom.substr(eq + 1);
    // Without "=", eq is npos and substr keeps the whole atom: "block" has no value, "id=a" splits
    // into "id" and "a", and "id=" gets an empty value, which differs from no value.
    const std::string label = atom.substr(0, eq);
    // The hash 0 is a placeholder until with_hashes has seen the finished tree.
    const NodeId id = open.empty() ? t.add_root(label, value, 0) : t.add_child(open.back(), label, value, 0);
    if (inner) open.push_back(id);
  }
  return t;
}

// Recomputes hashes: each node's text is its leaves' values joined by spaces.
MatchTree with_hashes(const MatchTree& t) {
  MatchTree out;
  std::vector<std::string> text(t.size());
  const auto post = t.postorder();
  // Post-order guarantees that the children's texts are complete before their parent joins them:
  // "(args (id=a) (num=1))" gets "a 1".
  for (NodeId id : post) {
    if (t.is_leaf(id)) {
      text[id] = t.value(id).value_or("");
    } else {
      for (NodeId c : t.children(id)) text[id] += (text[id].empty() ? "" : " ") + text[c];
    }
  }
  // Rebuilt in pre-order, so node ids follow the text.
  std::vector<NodeId> id_of(t.size(), kNoNode);
  for (NodeId id : t.preorder()) {
    // Pre-order reaches a parent before its children, so id_of already holds the parent's new id
    // when a child is added.
    id_of[id] = id == t.root() ? out.add_root(t.label(id), t.value(id), content_hash(text[id]))
                               : out.add_child(id_of[t.parent(id)], t.label(id), t.value(id), content_hash(text[id]));
  }
  return out;
}

// Two passes are needed because a node is added before its descendants are read, while its hash
// depends on their values.
MatchTree parse(const std::string& s) { return with_hashes(tree_of(s)); }

// Nodes in pre-order by label path, to name them in expectations.
NodeId find(const MatchTree& t, const std::string& label, const std::optional<std::string>& value = std::nullopt,
            int nth = 0) {
  // The countdown comes last in the condition, so only nodes that pass the label and value tests
  // use it up; nth = 1 is the second such node.
  for (NodeId id : t.preorder()) {
    if (t.label(id) == label && (!value || t.value(id) == value) && nth-- == 0) return id;
  }
  // ADD_FAILURE does not stop the test; the caller carries on with kNoNode, which then fails its
  // own comparison.
  ADD_FAILURE() << "no node " << label;
  return kNoNode;
}

// Applies a script to a copy of the old tree; the result must have the new tree's shape,
// labels and values. Checks each action against the state it meets.
struct Applied {
  // Parallel arrays indexed by working id: old nodes keep their ids, one slot follows for an
  // artificial parent of the root, and inserted nodes are appended after it. The arrays must grow
  // together or an inserted node's label and links drift apart.
  std::vector<NodeId> parent;
  std::vector<std::vector<NodeId>> children;
  std::vector<std::string> label;
  std::vector<std::optional<std::string>> value;
  std::vector<char> alive;
  NodeId root;
};

void expect_script_rebuilds_new_tree(const MatchTree& a, const MatchTree& b, const Matching& m,
                                     const std::vector<EditAction>& script) {
  // This id stands above the root, so that inserting, moving or deleting a root works like any
  // other child. With 5 old nodes, ids 0 to 4 are old, 5 is this one, and the first insert gets 6.
  const NodeId fake = static_cast<NodeId>(a.size());
  Applied w;
  w.parent.resize(a.size() + 1, kNoNode);
  w.children.resize(a.size() + 1);
  for (NodeId id = 0; id < a.size(); ++id) {
    w.parent[id] = a.parent(id) == kNoNode ? fake : a.parent(id);
    w.children[id].assign(a.children(id).begin(), a.children(id).end());
    w.label.push_back(a.label(id));
    w.value.push_back(a.value(id));
    w.alive.push_back(1);
  }
  // The parent and children arrays were sized with the extra slot already; these pushes bring the
  // other arrays level with them.
  w.label.push_back("");
  w.value.push_back(std::nullopt);
  w.alive.push_back(1);
  if (!a.empty()) w.children[fake] = {a.root()};
  // Maps a new node to its working id. Matched nodes are known from the start and inserted ones
  // are filled in as the script runs, so kNoNode means the script has not produced that node yet.
  std::vector<NodeId> of_new(b.size(), kNoNode);
  for (const auto& [x, y] : m.pairs()) of_new[y] = x;
  auto target = [&](NodeId new_parent) { return new_parent == kNoNode ? fake : of_new.at(new_parent); };
  // The node must be in its parent's child list. Its parent entry is left stale, for attach to
  // overwrite.
  auto detach = [&](NodeId n) {
    auto& kids = w.children[w.parent[n]];
    kids.erase(std::find(kids.begin(), kids.end(), n));
  };
  // A position counts in the child list as it stands at this action, not in the final one; a
  // position equal to the size appends. The lambda has to return void for ASSERT_LE to compile.
  auto attach = [&](NodeId n, NodeId p, uint32_t k) {
    ASSERT_LE(k, w.children[p].size());
    w.children[p].insert(w.children[p].begin() + k, n);
    w.parent[n] = p;
  };
  for (const auto& act : script) {
    switch (act.kind) {
      case EditActionKind::Insert: {
        // Rejects inserting a new node twice, and inserting one that the matching already pairs
        // with an old node.
        ASSERT_EQ(of_new.at(act.new_node), kNoNode);
        const NodeId p = target(act.new_parent);
        // Fails when the script inserts a child ahead of its parent, since the parent has no
        // working id at that point.
        ASSERT_NE(p, kNoNode);
        const NodeId n = static_cast<NodeId>(w.parent.size());
        w.parent.push_back(kNoNode);
        w.children.emplace_back();
        w.label.push_back(b.label(act.new_node));
        w.value.push_back(b.value(act.new_node));
        w.alive.push_back(1);
        of_new[act.new_node] = n;
        attach(n, p, act.position);
        break;
      }
      case EditActionKind::Update:
        ASSERT_TRUE(m.contains(act.old_node, act.new_node));
        // An update carries over the value alone; labels of matched nodes are left as they are.
        w.value[act.old_node] = b.value(act.new_node);
        break;
      case EditActionKind::Move: {
        ASSERT_TRUE(m.contains(act.old_node, act.new_node));
        const NodeId p = target(act.new_parent);
        ASSERT_NE(p, kNoNode);
        // Detaching comes first, so the position does not count the moved node itself. Moving a to
        // position 2 in [a, b, c] means the end of [b, c] and gives [b, c, a].
        detach(act.old_node);
        attach(act.old_node, p, act.position);
        break;
      }
      case EditActionKind::Delete:
        // Only unmatched nodes may go, and only once they are childless, so a script has to delete
        // or move away the children before it deletes their parent.
        ASSERT_FALSE(m.has_old(act.old_node));
        ASSERT_TRUE(w.children[act.old_node].empty()) << "deleting a node that still has children";
        detach(act.old_node);
        w.alive[act.old_node] = 0;
        break;
    }
  }
  // Compare with the new tree, walking both.
  if (b.empty()) {
    EXPECT_TRUE(w.children[fake].empty());
    return;
  }
  // An old root that was neither reused nor deleted would show up here as a second child.
  ASSERT_EQ(w.children[fake].size(), 1u);
  std::vector<std::pair<NodeId, NodeId>> stack{{w.children[fake][0], b.root()}};
  while (!stack.empty()) {
    const auto [n, y] = stack.back();
    stack.pop_back();
    // Roots may be paired although their labels differ, and no action changes a label, so the
    // root's label is not compared.
    if (y != b.root()) {
      EXPECT_EQ(w.label[n], b.label(y));
    }
    EXPECT_EQ(w.value[n], b.value(y));
    // This has to stop the walk on a mismatch, because the next line pairs the children by index.
    ASSERT_EQ(w.children[n].size(), b.children(y).size()) << b.label(y);
    for (size_t k = 0; k < b.children(y).size(); ++k) stack.emplace_back(w.children[n][k], b.children(y)[k]);
  }
}

// Checks that the pair list and both lookup directions agree, and that paired nodes share a label,
// except for the pair of roots.
void expect_sound_matching(const MatchTree& a, const MatchTree& b, const Matching& m) {
  for (const auto& [x, y] : m.pairs()) {
    EXPECT_EQ(m.new_for(x), y);
    EXPECT_EQ(m.old_for(y), x);
    if (x != a.root() || y != b.root()) {
      EXPECT_EQ(a.label(x), b.label(y));
    }
  }
}

TEST(MatchingTest, KeepsInsertionOrderAndRefusesReuse) {
  Matching m(3, 3);
  EXPECT_TRUE(m.add(2, 0));
  EXPECT_TRUE(m.add(0, 2));
  // Each node may be used once per side: old 2 is taken in this call, new 2 in the next.
  EXPECT_FALSE(m.add(2, 1));
  EXPECT_FALSE(m.add(1, 2));
  EXPECT_TRUE(m.add(7, 9));  // grows past the sizes it was made with
  EXPECT_EQ(m.pairs(), (std::vector<std::pair<NodeId, NodeId>>{{2, 0}, {0, 2}, {7, 9}}));
  EXPECT_EQ(m.new_for(0), 2u);
  EXPECT_EQ(m.old_for(9), 7u);
  // Old 1 and new 1 appeared only in refused calls, so these checks show that a refusal leaves no
  // half-made entry.
  EXPECT_EQ(m.new_for(1), kNoNode);
  EXPECT_FALSE(m.has_new(1));
  EXPECT_TRUE(m.contains(2, 0));
  // Old 1 is unmatched and new_for returns kNoNode for it, yet this must not count as a pair with
  // kNoNode.
  EXPECT_FALSE(m.contains(1, kNoNode));
}

TEST(TreeMatcherTest, IdenticalTreesMatchWholeAndNeedNoScript) {
  const auto t = parse("(program (fn:f (id=f) (block (call (id=g) (args (id=a) (id=a))))) (fn:h (id=h)))");
  const auto d = diff_trees(t, t);
  EXPECT_EQ(d.matching.size(), t.size());
  // The tree holds id=a twice under args, so equal ids on both sides also show that identical
  // siblings pair in order and not crosswise.
  for (const auto& [x, y] : d.matching.pairs()) EXPECT_EQ(x, y);
  EXPECT_TRUE(d.actions.empty());
}

// The new name changes the text, and so the hash, of every node above the leaf up to the root. A
// full-size matching therefore shows that ancestors are paired without equal hashes.
TEST(TreeMatcherTest, RenamedIdentifierIsOneUpdate) {
  const auto a = parse("(program (fn:main (id=main) (block (stmt (call (id=foo) (args (id=a) (num=1)))) (stmt (id=bar)))))");
  const auto b = parse("(program (fn:main (id=main) (block (stmt (call (id=foo) (args (id=b) (num=1)))) (stmt (id=bar)))))");
  const auto d = diff_trees(a, b);
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].kind, EditActionKind::Update);
  EXPECT_EQ(d.actions[0].old_node, find(a, "id", "a"));
  EXPECT_EQ(d.actions[0].new_node, find(b, "id", "b"));
  EXPECT_EQ(d.matching.size(), a.size());
  expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);
}

TEST(TreeMatcherTest, ReorderedFunctionIsOneMove) {
  const auto a = parse(
      "(program (fn:a (id=a) (block (ret (num=1)))) (fn:b (id=b) (block (ret (num=2)))) (fn:c (id=c) (block (ret (num=3)))))");
  const auto b = parse(
      "(program (fn:b (id=b) (block (ret (num=2)))) (fn:c (id=c) (block (ret (num=3)))) (fn:a (id=a) (block (ret (num=1)))))");
  const auto d = diff_trees(a, b);
  ASSERT_EQ(d.actions.size(), 1u);
  const auto& mv = d.actions[0];
  EXPECT_EQ(mv.kind, EditActionKind::Move);
  EXPECT_EQ(mv.old_node, find(a, "fn:a"));
  EXPECT_EQ(mv.new_node, find(b, "fn:a"));
  EXPECT_EQ(mv.new_parent, b.root());
  // With fn:a taken out, the remaining children are [fn:b, fn:c], so 2 is the end.
  EXPECT_EQ(mv.position, 2u);
  expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);

  // Moving into another parent is a move too.
  const auto c = parse("(program (fn:b (id=b) (block (ret (num=2)) (fn:a (id=a) (block (ret (num=1)))))) (fn:c (id=c) (block (ret (num=3)))))");
  const auto e = diff_trees(a, c);
  ASSERT_EQ(e.actions.size(), 1u);
  EXPECT_EQ(e.actions[0].kind, EditActionKind::Move);
  // The first block in pre-order belongs to fn:b, as fn:a's own block now lies inside it. It
  // already holds ret at 0, so the function lands at 1.
  EXPECT_EQ(e.actions[0].new_parent, find(c, "block", std::nullopt, 0));
  EXPECT_EQ(e.actions[0].position, 1u);
  expect_script_rebuilds_new_tree(a, c, e.matching, e.actions);
}

TEST(TreeMatcherTest, InsertsAndDeletesWithParentsAndPositions) {
  const auto a = parse("(program (stmt (id=x)) (stmt (call (id=old) (args (id=q) (id=keep)))))");
  const auto b = parse("(program (stmt (id=x)) (stmt (id=y)) (stmt (call (id=fresh) (args (num=7) (id=keep)))))");
  const auto d = diff_trees(a, b);
  const NodeId new_stmt = find(b, "stmt", std::nullopt, 1);
  // The order matters: new_stmt must exist before id=y is put into it. Under args, inserting 7 at
  // 0 turns [q, keep] into [7, q, keep], and the final delete leaves [7, keep].
  const std::vector<EditAction> expected{
      {EditActionKind::Insert, kNoNode, new_stmt, b.root(), 1},
      {EditActionKind::Insert, kNoNode, find(b, "id", "y"), new_stmt, 0},
      {EditActionKind::Update, find(a, "id", "old"), find(b, "id", "fresh"), kNoNode, 0},
      {EditActionKind::Insert, kNoNode, find(b, "num", "7"), find(b, "args"), 0},
      {EditActionKind::Delete, find(a, "id", "q"), kNoNode, kNoNode, 0},
  };
  EXPECT_EQ(d.actions, expected);
  expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);

  // A new subtree inserted into an empty old tree, and everything deleted into an empty one.
  const MatchTree empty;
  const auto grow = diff_trees(empty, b);
  EXPECT_EQ(grow.actions.size(), b.size());
  // Growing from nothing has to start with the root, whose parent is given as kNoNode; shrinking
  // to nothing has to end with it, since a node is deleted only when childless.
  EXPECT_EQ(grow.actions[0].new_node, b.root());
  EXPECT_EQ(grow.actions[0].new_parent, kNoNode);
  expect_script_rebuilds_new_tree(empty, b, grow.matching, grow.actions);
  const auto shrink = diff_trees(a, empty);
  EXPECT_EQ(shrink.actions.size(), a.size());
  EXPECT_EQ(shrink.actions.back().old_node, a.root());
  expect_script_rebuilds_new_tree(a, empty, shrink.matching, shrink.actions);
}

TEST(TreeMatcherTest, AmbiguousCopiesFollowTheirParents) {
  // "x" occurs under both calls; each copy should pair with the copy under the same call.
  const auto a = parse("(block (call (id=f) (id=x) (id=p)) (call (id=g) (id=x) (id=q)))");
  // The calls are swapped and each gains a leaf, so neither call has an equal hash on the other
  // side. Pairing the copies of x by order of occurrence would cross them: the first is under f in
  // the old tree and under g in the new.
  const auto b = parse("(block (call (id=g) (id=x) (id=q) (id=r)) (call (id=f) (id=x) (id=p) (id=s)))");
  const auto d = diff_trees(a, b);
  expect_sound_matching(a, b, d.matching);
  const NodeId ax_f = find(a, "id", "x", 0), ax_g = find(a, "id", "x", 1);
  const NodeId bx_g = find(b, "id", "x", 0), bx_f = find(b, "id", "x", 1);
  EXPECT_EQ(d.matching.new_for(ax_f), bx_f);
  EXPECT_EQ(d.matching.new_for(ax_g), bx_g);
  EXPECT_EQ(d.matching.new_for(find(a, "call", std::nullopt, 0)), find(b, "call", std::nullopt, 1));
  expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);
}

TEST(TreeMatcherTest, ReindentedTextIsIsomorphicButChangedTokensAreNot) {
  // Trees carrying source: equal hashes are confirmed on the folded texts, so a hash collision
  // (forced here) does not pair different code.
  auto build = [](const std::string& src, uint64_t call_hash) {
    // Ranges are byte offsets with an exclusive end. The call's hash is passed in by hand, which
    // is how two different texts come to share one.
    MatchTree t;
    t.set_source(src);
    const NodeId root = t.add_root("program", std::nullopt, content_hash(src));
    t.set_range(root, {0, static_cast<uint32_t>(src.size())});
    const NodeId call = t.add_child(root, "binary", std::nullopt, call_hash);
    t.set_range(call, {0, static_cast<uint32_t>(src.size())});
    const NodeId l = t.add_child(call, "id", std::string("a"), content_hash("a"));
    t.set_range(l, {0, 1});
    const NodeId r = t.add_child(call, "id", std::string("b"), content_hash("b"));
    t.set_range(r, {static_cast<uint32_t>(src.size() - 1), static_cast<uint32_t>(src.size())});
    return t;
  };
  const auto plus = build("a + b", 42), plus_spaced = build("a  +\n b", 42), minus = build("a - b", 42);
  EXPECT_TRUE(diff_trees(plus, plus_spaced).actions.empty());
  // Same labels, shape, leaves and (forced) hash, different text: the binary nodes are not taken
  // as one isomorphic subtree; their leaves are paired first and they follow bottom-up.
  const auto d = diff_trees(plus, minus);
  // Ids run 0 program, 1 binary, 2 a, 3 b. Pairs keep the order they were added in, so {2, 2} in
  // front shows that a leaf was paired before the binary node.
  EXPECT_EQ(d.matching.pairs().front(), std::make_pair(NodeId{2}, NodeId{2}));
  EXPECT_TRUE(d.matching.contains(1, 1));
}

TEST(TreeMatcherTest, SameInputsGiveTheSameMatchingAndScript) {
  const auto a = parse(
      "(program (fn:f (id=f) (block (s (id=x)) (s (id=x)) (s (id=y)) (s (call (id=x) (args (id=x)))))) (fn:g (id=g) (block (s (id=x)))))");
  const auto b = parse(
      "(program (fn:g (id=g) (block (s (id=x)) (s (id=z)))) (fn:f (id=f) (block (s (id=y)) (s (id=x)) (s (call (id=x) (args (id=w)))))))");
  const auto first = diff_trees(a, b);
  for (int i = 0; i < 3; ++i) {
    const auto again = diff_trees(a, b);
    // The trees repeat id=x many times, which leaves many ties to break. Comparing the pair lists
    // also compares the order in which pairs were made.
    EXPECT_EQ(again.matching.pairs(), first.matching.pairs());
    EXPECT_EQ(again.actions, first.actions);
  }
  expect_script_rebuilds_new_tree(a, b, first.matching, first.actions);
}

TEST(TreeMatcherTest, DeepChainsMatchWithoutRecursion) {
  constexpr int kDepth = 30000;
  auto chain = [](const std::string& leaf) {
    MatchTree t;
    NodeId n = t.add_root("document", std::nullopt, content_hash("[" + leaf));
    // Each hashed string ends in the leaf's digit, so no node of one chain has the same string as
    // a node of the other, and the whole depth must be matched without equal subtrees.
    for (int i = 0; i < kDepth; ++i) n = t.add_child(n, "array", std::nullopt, content_hash(std::to_string(i) + leaf));
    t.add_child(n, "number", leaf, content_hash(leaf));
    return t;
  };
  const auto a = chain("1"), b = chain("2");
  TreeDiff d;
  run_on_small_stack([&] { d = diff_trees(a, b); });
  EXPECT_EQ(d.matching.size(), a.size());
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].kind, EditActionKind::Update);
  EXPECT_EQ(a.value(d.actions[0].old_node), "1");
}

// One parent of many children (a file of many top-level statements): inserts between and around
// kept children, deletions, and a shuffled stretch that the script must move back into order.
TEST(TreeMatcherTest, ScriptsRebuildWideParents) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> old_values, new_values;
    for (int i = 0; i < 600; ++i) old_values.push_back("v" + std::to_string(i));
    for (const std::string& v : old_values) {
      // About one value in seven is dropped, and about a third of the kept ones get a new value in
      // front.
      if (rng() % 7 == 0) continue;  // deleted
      // The list grows with every push, so its size gives each new name a different number, and
      // the "n" prefix keeps it apart from the old "v" values.
      if (rng() % 3 == 0) new_values.push_back("n" + std::to_string(new_values.size()));  // inserted before
      new_values.push_back(v);
    }
    // The start lies in the first half and the stretch is a quarter long, so it ends inside the
    // list: with 680 values, at most 339 + 170 = 509.
    const size_t from = rng() % (new_values.size() / 2);
    std::shuffle(new_values.begin() + static_cast<std::ptrdiff_t>(from),
                 new_values.begin() + static_cast<std::ptrdiff_t>(from + new_values.size() / 4), rng);
    auto flat = [](const std::vector<std::string>& values) {
      MatchTree t;
      const NodeId root = t.add_root("module", std::nullopt, 0);
      for (const std::string& v : values) {
        // A statement's text is that of its only leaf, so both get the same hash, as with_hashes
        // would give them.
        const NodeId stmt = t.add_child(root, "stmt", std::nullopt, content_hash(v));
        t.add_child(stmt, "id", v, content_hash(v));
      }
      return t;
    };
    const MatchTree a = flat(old_values), b = flat(new_values);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const TreeDiff d = diff_trees(a, b);
    expect_sound_matching(a, b, d.matching);
    expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);
    // An ASSERT in a helper only leaves that helper; this ends the test at the first seed that
    // breaks fatally.
    if (HasFatalFailure()) return;
  }
}

// Random trees and random edits: every script, applied to the old tree, gives the new one.
TEST(TreeMatcherTest, ScriptsRebuildTheNewTreeOnRandomEdits) {
  const std::vector<std::string> labels{"a", "b", "c"};
  const std::vector<std::string> values{"x", "y", "z", "w"};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    // n must not be zero. Every draw advances the one generator, so adding or reordering draws
    // changes all later choices for a seed.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // A random tree as nested lists: node = (label, value or children).
    struct Node {
      std::string label;
      std::optional<std::string> value;
      std::vector<Node> kids;
    };
    // Depth 0 forces a leaf, which bounds the recursion; above that, one draw in three is a leaf
    // and the others get 1 to 4 children. Leaves alone carry a value, and the edits below tell
    // leaves from inner nodes by it.
    std::function<Node(int)> random_node = [&](int depth) {
      Node n{labels[pick(labels.size())], std::nullopt, {}};
      if (depth == 0 || pick(3) == 0) {
        n.value = values[pick(values.size())];
        n.label = "leaf";
      } else {
        const size_t k = 1 + pick(4);
        for (size_t i = 0; i < k; ++i) n.kids.push_back(random_node(depth - 1));
      }
      return n;
    };
    Node old_root = random_node(4);
    old_root.label = "root";
    // The root has to be an inner node; otherwise the list of inner nodes could be empty and there
    // would be nothing to pick from.
    if (old_root.kids.empty()) old_root.kids.push_back(random_node(2));
    old_root.value.reset();
    Node new_root = old_root;
    // Edits on the copy.
    std::function<std::vector<Node*>(Node&)> inner_nodes = [&](Node& n) {
      std::vector<Node*> out;
      if (!n.kids.empty()) out.push_back(&n);
      for (auto& k : n.kids) {
        auto sub = inner_nodes(k);
        out.insert(out.end(), sub.begin(), sub.end());
      }
      return out;
    };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      auto inner = inner_nodes(new_root);
      Node* p = inner[pick(inner.size())];
      const size_t i = pick(p->kids.size());
      switch (pick(4)) {
        case 0:  // change a leaf value, or insert when the child is inner
          if (p->kids[i].value) {
            p->kids[i].value = values[pick(values.size())];
          } else {
            p->kids.insert(p->kids.begin() + i, random_node(2));
          }
          break;
        case 1:  // delete a subtree (keeping one child)
          // Keeping one child stops an inner node from turning into a node with neither children
          // nor value.
          if (p->kids.size() > 1) p->kids.erase(p->kids.begin() + i);
          break;
        case 2:  // insert a new subtree
          p->kids.insert(p->kids.begin() + pick(p->kids.size() + 1), random_node(2));
          break;
        default: {  // move a subtree to another inner node
          if (p->kids.size() < 2) break;
          Node moved = p->kids[i];
          p->kids.erase(p->kids.begin() + i);
          // Collected after the erase, so the subtree cannot be put inside itself. The chosen node
          // may be the old parent again, which gives a reorder among siblings.
          auto targets = inner_nodes(new_root);
          Node* q = targets[pick(targets.size())];
          q->kids.insert(q->kids.begin() + pick(q->kids.size() + 1), moved);
        }
      }
    }
    auto to_tree = [&](const Node& r) {
      MatchTree t;
      std::vector<std::pair<const Node*, NodeId>> stack{{&r, t.add_root(r.label, r.value, 0)}};
      while (!stack.empty()) {
        auto [n, id] = stack.back();
        stack.pop_back();
        std::vector<std::pair<const Node*, NodeId>> added;
        for (const auto& k : n->kids) added.emplace_back(&k, t.add_child(id, k.label, k.value, 0));
        // Pushing in reverse makes the first child come off the stack first. Ids here do not
        // follow pre-order, as siblings are added together before any is expanded; with_hashes
        // renumbers them.
        for (auto it = added.rbegin(); it != added.rend(); ++it) stack.push_back(*it);
      }
      return with_hashes(t);
    };
    const auto a = to_tree(old_root), b = to_tree(new_root);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto d = diff_trees(a, b);
    expect_sound_matching(a, b, d.matching);
    expect_script_rebuilds_new_tree(a, b, d.matching, d.actions);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff

#include "semantic_diff/match_tree.hpp"

#include <gtest/gtest.h>

#include "common/siphash.hpp"
#include "semantic_diff/small_stack.hpp"

#include <random>
#include <string>
#include <vector>

namespace vornelith::semantic_diff {
namespace {

TEST(ContentHashTest, FoldsWhitespaceRunsButKeepsTheirPlace) {
  EXPECT_EQ(content_hash(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(content_hash("abc", 1, 1), 0xd1fba762150c532cULL);
  const uint64_t spaced = content_hash("a b");
  for (const char* same : {"a  b", "a\tb", "a\nb", "a\r\nb", "a \f\t b"}) EXPECT_EQ(content_hash(same), spaced) << same;
  EXPECT_NE(content_hash("ab"), spaced);
  EXPECT_NE(content_hash(" a"), content_hash("a"));
  EXPECT_EQ(content_hash(" a"), content_hash("\n\n a"));
  EXPECT_NE(content_hash("a\n"), content_hash("a"));
  // A vertical tab is not folded.
  EXPECT_NE(content_hash("a\vb"), spaced);
  // A range hashes like the text it covers.
  EXPECT_EQ(content_hash("xx a \t b yy", 3, 8), spaced);

  // Against the definition: fold, then SipHash-1-3, over random texts and every alignment.
  std::mt19937 rng(5);
  const std::string alphabet = "ab \t\n\r\f\v\xff";
  for (int round = 0; round < 2000; ++round) {
    // Some texts longer than the folded source's words of 64 bytes.
    std::string text(rng() % (round % 5 == 0 ? 160 : 40), ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::string folded;
    bool in_run = false;
    for (char c : text) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (!space || !in_run) folded += space ? ' ' : c;
      in_run = space;
    }
    EXPECT_EQ(content_hash(text), siphash13(folded)) << text;
    // The source folded once hashes every range as the range alone does, also one that starts or
    // ends inside a whitespace run.
    if (round < 300) {
      const FoldedSource once(text);
      for (uint32_t start = 0; start <= text.size(); ++start)
        for (uint32_t end = start; end <= text.size(); ++end)
          ASSERT_EQ(once.hash(start, end), content_hash(text, start, end)) << text << " [" << start << ", " << end << ")";
    }
  }

  EXPECT_TRUE(folded_text_equal("f(a,  b)\n", "f(a, b) "));
  EXPECT_FALSE(folded_text_equal("f(a,b)", "f(a, b)"));
  EXPECT_FALSE(folded_text_equal("a", "a "));
  EXPECT_TRUE(folded_text_equal("", ""));
}

TEST(MatchTreeTest, TraversalsAndIndexMap) {
  MatchTree t;
  const NodeId root = t.add_root("program", std::nullopt, 1);
  const NodeId f = t.add_child(root, "function_item:f", std::nullopt, 2);
  const NodeId g = t.add_child(root, "function_item:g", std::nullopt, 3);
  const NodeId fa = t.add_child(f, "identifier", "f", 4);
  const NodeId ga = t.add_child(g, "identifier", "g", 5);
  const NodeId fb = t.add_child(f, "block", "{}", 6);
  EXPECT_EQ(t.preorder(), (std::vector<NodeId>{root, f, fa, fb, g, ga}));
  EXPECT_EQ(t.postorder(), (std::vector<NodeId>{fa, fb, f, ga, g, root}));
  EXPECT_EQ(t.preorder(f), (std::vector<NodeId>{f, fa, fb}));
  const auto index = build_nodeid_index_map(t);
  EXPECT_EQ(index.size(), 6u);
  EXPECT_EQ(index.at(root), 0u);
  EXPECT_EQ(index.at(fb), 3u);
  EXPECT_EQ(index.at(ga), 5u);
  EXPECT_TRUE(t.is_leaf(fb));
  EXPECT_EQ(t.parent(fb), f);
  EXPECT_EQ(t.text(fb), "");  // no source

  EXPECT_TRUE(MatchTree().preorder().empty());
  EXPECT_TRUE(build_nodeid_index_map(MatchTree()).empty());
}

// Random trees, built in pre-order (each node the last child of one on the path to the node before
// it, as a parse's conversion builds them) and in any order: the pre-order and the children are
// those of the tree as built.
TEST(MatchTreeTest, PreorderOfTreesBuiltInAnyOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const bool in_preorder = round % 2 == 0;
    MatchTree t;
    std::vector<std::vector<NodeId>> kids(1);
    std::vector<NodeId> path{t.add_root("r", std::nullopt, 0)};
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int k = 1; k < n; ++k) {
      NodeId parent;
      if (in_preorder) {
        path.resize(1 + rng() % path.size());
        parent = path.back();
      } else {
        parent = static_cast<NodeId>(rng() % t.size());
      }
      const NodeId id = t.add_child(parent, "n", std::nullopt, 0);
      kids.emplace_back();
      kids[parent].push_back(id);
      path.push_back(id);
    }
    std::vector<NodeId> want, stack{0};
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      want.push_back(id);
      for (auto it = kids[id].rbegin(); it != kids[id].rend(); ++it) stack.push_back(*it);
    }
    ASSERT_EQ(t.preorder(), want) << "round " << round;
    for (NodeId id = 0; id < t.size(); ++id)
      ASSERT_EQ(std::vector<NodeId>(t.children(id).begin(), t.children(id).end()), kids[id]) << "round " << round;
  }
}

TEST(MatchTreeTest, DeepChainsTraverseWithoutRecursion) {
  constexpr int kDepth = 50000;
  MatchTree t;
  NodeId n = t.add_root("array", std::nullopt, 0);
  for (int i = 0; i < kDepth; ++i) n = t.add_child(n, "array", std::nullopt, 0);
  std::vector<NodeId> pre, post;
  std::unordered_map<NodeId, uint32_t> index;
  run_on_small_stack([&] {
    pre = t.preorder();
    post = t.postorder();
    index = build_nodeid_index_map(t);
  });
  ASSERT_EQ(pre.size(), kDepth + 1u);
  EXPECT_EQ(pre.back(), n);
  EXPECT_EQ(post.front(), n);
  EXPECT_EQ(post.back(), t.root());
  EXPECT_EQ(index.at(n), static_cast<uint32_t>(kDepth));
}

}  // namespace
}  // namespace vornelith::semantic_diff

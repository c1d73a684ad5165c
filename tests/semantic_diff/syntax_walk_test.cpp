/*
 * Compares SyntaxWalk with tree-sitter's own tree cursor, node by node, over many languages and
 * over broken texts. cursor_walk and syntax_walk both turn a walk into a list of steps, taking the
 * same rule for when to go below a node, and expect_same_walks compares the lists. Both visit a
 * parent before its children and leave out the start node. Walks begin at the root of a parsed
 * text and at its named children.
 */
#include "semantic_diff/syntax_walk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "grammar_samples.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {
namespace {

struct Step {
  TSNode node;
  // Levels below the start node, so its children have depth 1.
  uint32_t depth;
};

using Descend = bool (*)(TSNode);
bool always(TSNode) { return true; }
// A node that fails this is still visited; just its children are skipped.
bool named_only(TSNode n) { return ts_node_is_named(n); }

// The reference: a tree cursor going to first children (where `descend` allows) and next siblings.
std::vector<Step> cursor_walk(TSNode start, Descend descend) {
  std::vector<Step> out;
  TSTreeCursor c = ts_tree_cursor_new(start);
  uint32_t depth = 0;
  bool down = true;
  while (true) {
    // When `down` is false the cursor must not move, which the short circuit ensures. A leaf has
    // no first child, so it too falls through to the sibling search.
    if (down && ts_tree_cursor_goto_first_child(&c)) {
      ++depth;
    } else {
      bool moved = false;
      // Climbs until some ancestor has a next sibling. At depth 0 the cursor is back on the start
      // node, and stopping there keeps the walk inside the subtree and ends it.
      while (depth > 0 && !moved) {
        moved = ts_tree_cursor_goto_next_sibling(&c);
        if (!moved) {
          ts_tree_cursor_goto_parent(&c);
          --depth;
        }
      }
      if (!moved) break;
    }
    const TSNode n = ts_tree_cursor_current_node(&c);
    out.push_back({n, depth});
    down = descend(n);
  }
  ts_tree_cursor_delete(&c);
  return out;
}

std::vector<Step> syntax_walk(TSNode start, Descend descend) {
  std::vector<Step> out;
  SyntaxWalk walk(start);
  bool down = true;
  // next() gets the decision made for the node just visited, not for the one it is about to find;
  // the first call goes below the start node.
  while (walk.next(down)) {
    const TSNode n = walk.node();
    EXPECT_EQ(walk.symbol(), ts_node_symbol(n));
    EXPECT_EQ(walk.named(), ts_node_is_named(n));
    EXPECT_EQ(walk.end_byte(), ts_node_end_byte(n));
    EXPECT_EQ(walk.child_count(), ts_node_child_count(n));
    EXPECT_EQ(walk.named_child_count(), ts_node_named_child_count(n));
    out.push_back({walk.node(), walk.depth()});
    down = descend(walk.node());
  }
  EXPECT_TRUE(ts_node_is_null(walk.node()));
  EXPECT_FALSE(walk.next(true)) << "a finished walk stays finished";
  return out;
}

std::string describe(const Step& s) {
  const TSPoint a = ts_node_start_point(s.node), b = ts_node_end_point(s.node);
  std::ostringstream out;
  out << ts_node_type(s.node) << (ts_node_is_named(s.node) ? " named" : "") << (ts_node_is_extra(s.node) ? " extra" : "")
      << " depth " << s.depth << " [" << ts_node_start_byte(s.node) << ", " << ts_node_end_byte(s.node) << ") " << a.row
      << ":" << a.column << "-" << b.row << ":" << b.column;
  return out.str();
}

void expect_same_walks(TSNode start, Descend descend) {
  const std::vector<Step> want = cursor_walk(start, descend), got = syntax_walk(start, descend);
  // A length mismatch ends the comparison, as the loop indexes both lists by the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + ": " + describe(want[i]));
    // ts_node_eq compares the tree and the node's identity, not its position or alias, hence the
    // further checks.
    ASSERT_TRUE(ts_node_eq(got[i].node, want[i].node)) << describe(got[i]);
    // The same node as the cursor gives it: alias, position and point.
    EXPECT_EQ(ts_node_symbol(got[i].node), ts_node_symbol(want[i].node));
    EXPECT_EQ(ts_node_is_named(got[i].node), ts_node_is_named(want[i].node));
    EXPECT_EQ(describe(got[i]), describe(want[i]));
  }
}

std::string fixture(const std::string& name) {
  // A file that cannot be opened gives an empty string, which the check for empty text in the test
  // catches. Binary mode keeps the bytes as stored.
  std::ifstream f(std::string(SEMANTIC_DIFF_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every grammar's sample, texts with extras (comments), aliases, hidden and repeated rules, texts
// with syntax errors and missing tokens, and the fixtures: the walk meets each node the cursor
// meets, whole or skipping what lies under anonymous nodes, from the root or from a subtree.
TEST(SyntaxWalk, VisitsWhatACursorVisits) {
  struct Input {
    std::string language;
    std::string text;
  };
  std::vector<Input> inputs;
  for (const GrammarSample& s : kGrammarSamples) inputs.push_back({std::string(s.id), std::string(s.sample)});
  const Input more[] = {
      {"typescript", "// c\ninterface A { /* x */ x: number; y?: string }\ntype T = A | { z: 1 };\n"
                     "class B<T> extends C implements D { m(): void {} }\n"},
      {"javascript", "const o = { a, b: 1, ...c }; // c\nlabel: for (;;) { break label; }\n`t ${x} u`;\n"},
      {"python", "class A:\n    # c\n    def f(self, *a, **k):\n        return [x for x in a if x]\n"},
      {"rust", "fn f<'a>(x: &'a str) -> Option<&'a str> { /* c */ Some(x) } // e\nmacro_rules! m { () => {} }\n"},
      {"cpp", "#include <x>\ntemplate <class T> struct S { T t; }; // c\nint main() { return S<int>{}.t; }\n"},
      {"html", "<!-- c --><div class=\"a\"><script>var x = 1;</script></div>\n"},
      {"markdown", "# T\n\n- a\n- b\n\n```js\nx\n```\n"},
      {"yaml", "a: &x 1\nb: *x\n# c\nc: [1, {d: 2}]\n"},
      {"typescript", "function f( { return 1; \nclass {"},
      {"json", "{\"a\": [1, 2,, }"},
      {"python", "def f(:\n  pass\n"},
      {"tsx", fixture("attrs_old.tsx")},
      {"html", fixture("classes_new.html")},
      {"typescript", fixture("reorder_old.ts")},
  };
  inputs.insert(inputs.end(), std::begin(more), std::end(more));
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.language + ": " + in.text.substr(0, 60));
    ASSERT_FALSE(in.text.empty());
    const auto tree = SyntaxTree::parse(in.language, in.text);
    // Syntax errors must still yield a tree, since some inputs are broken on purpose.
    ASSERT_TRUE(tree.has_value());
    const TSNode root = tree->root();
    expect_same_walks(root, always);
    expect_same_walks(root, named_only);
    // A named child can have siblings after it, so these walks show that SyntaxWalk stops at the
    // end of its start node.
    for (uint32_t i = 0; i < ts_node_named_child_count(root); ++i) expect_same_walks(ts_node_named_child(root, i), always);
  }
}

TEST(SyntaxWalk, ALeafHasNothingBelowIt) {
  const auto tree = SyntaxTree::parse("json", "1");
  ASSERT_TRUE(tree.has_value());
  TSNode leaf = tree->root();
  while (ts_node_child_count(leaf) > 0) leaf = ts_node_child(leaf, 0);
  // The start node is not reported, so from a leaf the first call of next() already returns false.
  EXPECT_TRUE(syntax_walk(leaf, always).empty());
}

}  // namespace
}  // namespace vornelith::semantic_diff

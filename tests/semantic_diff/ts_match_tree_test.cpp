/*
 * Checks the path from source text through a tree-sitter parse to a match tree, and the diffs made
 * from such trees. Sources in several languages are parsed and converted, then compared with a
 * printed tree, looked up by label, or diffed against an edited text. Byte ranges, hashes, line
 * scopes and ancestor chains are checked against values worked out separately from the text or the
 * parse. The diff cases expect exact kinds and counts of actions, so a change in how nodes are
 * labelled or hashed can show up there too.
 */
#include "semantic_diff/ts_match_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/small_stack.hpp"

namespace vornelith::semantic_diff {
namespace {

using Scopes = std::vector<std::optional<std::string>>;

// Keeps the parse next to the tree made from it, because the range cache is built from both.
struct Parsed {
  SyntaxTree syntax;
  MatchTree tree;
};

// A missing parse throws, as ASSERT cannot be used in a function that returns a value; a syntax
// error only records a failure. The tree is built before the parse is moved into the result.
Parsed parse(std::string_view language, const std::string& text) {
  auto syntax = SyntaxTree::parse(language, text);
  if (!syntax) throw std::runtime_error("no parse");
  EXPECT_FALSE(syntax->has_error()) << text;
  auto tree = tree_sitter_to_match_tree(*syntax, text);
  return Parsed{std::move(*syntax), std::move(tree)};
}

// The tree in pre-order, one "label" or "label=value" per node, indented by depth.
std::string dump(const MatchTree& t) {
  std::string out;
  std::vector<std::pair<NodeId, size_t>> stack{{t.root(), 0}};
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    // A value that is present but empty still prints its "=", which is how an empty document
    // becomes "document=".
    out += std::string(depth * 2, ' ') + t.label(n) + (t.value(n) ? "=" + *t.value(n) : "") + "\n";
    const auto& kids = t.children(n);
    // Children are pushed last to first, so they come off the stack, and are printed, in source
    // order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

NodeId find(const MatchTree& t, std::string_view label, int nth = 0) {
  for (NodeId id : t.preorder()) {
    if (t.label(id) == label && nth-- == 0) return id;
  }
  ADD_FAILURE() << "no node " << label;
  return kNoNode;
}

TEST(SyntaxMatchTreeTest, KeepsNamedNodesWithLabelsValuesAndRanges) {
  struct Case {
    const char* language;
    std::string text;
    std::string tree;
  };
  // Whole dumps are compared, so an extra or missing node fails too. Tokens such as "fn", "{" and
  // ";" must not appear, since only named nodes are kept.
  const Case cases[] = {
      {"rust", "fn parse(x: u8) { let c = 'a'; }",
       "source_file\n"
       "  function_item:parse\n"
       "    identifier=parse\n"
       "    parameters\n"
       "      parameter\n"
       "        identifier=x\n"
       "        primitive_type=u8\n"
       "    block\n"
       "      let_declaration\n"          // named by a pattern, not a name field: plain
       "        identifier=c\n"
       "        char_literal='a'\n"},     // a leaf keeps its quotes
      {"json", R"({"key": [1, ""], "": null})",
       "document\n"
       "  object\n"
       "    pair:\"key\"\n"               // the key's text, quotes included
       "      string\n"
       "        string_content=key\n"
       "      array\n"
       "        number=1\n"
       "        string=\"\"\n"
       "    pair:\"\"\n"
       "      string=\"\"\n"
       "      null=null\n"},
      {"toml", "a = \"x  y\"\n",
       "document\n"
       "  pair\n"                         // no key field in this grammar
       "    bare_key=a\n"
       "    string=\"x  y\"\n"},
      {"tsx", R"(const x = <Button a="1"><Icon /></Button>;)",
       "program\n"
       "  lexical_declaration\n"
       "    variable_declarator:x\n"
       "      identifier=x\n"
       "      jsx_element:Button\n"
       "        jsx_opening_element:Button\n"
       "          identifier=Button\n"
       "          jsx_attribute:a\n"
       "            property_identifier=a\n"
       "            string\n"
       "              string_fragment=1\n"
       "        jsx_self_closing_element:Icon\n"
       "          identifier=Icon\n"
       "        jsx_closing_element:Button\n"
       "          identifier=Button\n"},
      // The root keeps its plain kind; with no children at all it is a leaf holding its text.
      {"json", "", "document=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.language, c.text);
    EXPECT_EQ(dump(p.tree), c.tree);
    // Ids are pre-order positions; each node's range and hash are those of its text, and the
    // range cache finds the same ranges through the named nodes of the parse.
    const TsRangeCache cache(p.syntax, p.tree);
    const auto order = p.tree.preorder();
    for (NodeId i = 0; i < order.size(); ++i) {
      // The loops above and below use ids as positions, which holds only while conversion numbers
      // nodes in pre-order.
      EXPECT_EQ(order[i], i);
      const auto range = p.tree.range(i);
      ASSERT_TRUE(range);
      EXPECT_EQ(cache.lookup(i), range);
      // The hash is taken over the node's slice of the source, from the first offset up to but not
      // including the second.
      EXPECT_EQ(p.tree.hash(i), content_hash(c.text, range->first, range->second));
    }
    EXPECT_EQ(cache.ranges().size(), p.tree.size());
    // Ids run up to size - 1, so the size itself is the first id without a range and must give
    // nullopt.
    EXPECT_EQ(cache.lookup(static_cast<NodeId>(p.tree.size())), std::nullopt);
  }
  EXPECT_EQ(TsRangeCache().lookup(0), std::nullopt);
}

TEST(SyntaxMatchTreeTest, DeclarationLabels) {
  struct Case {
    const char* language;
    std::string text;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"rust", "struct Point { x: u8 }\nenum E { A }\nfn f() {}",
       {"struct_item:Point", "enum_item:E", "function_item:f"}},
      {"typescript",
       "import { a } from \"m\";\nexport { b };\ntype T = number;\ninterface I { p: string }\n"
       "class C { q = 1; m() {} }\nfunction g() {}\nconst h = () => 1;\nconst o = { k: 1 };",
       {"import_specifier:a", "export_specifier:b", "type_alias_declaration:T", "interface_declaration:I",
        "property_signature:p", "class_declaration:C", "method_definition:m", "function_declaration:g",
        "variable_declarator:h", "arrow_function", "pair:k"}},
      {"python", "class C:\n    def f(self):\n        pass\n", {"class_definition:C", "function_definition:f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse(c.language, c.text);
    // find reports a missing label by itself. Note that arrow_function is expected without a name,
    // while the declarator that holds it is labelled with h.
    for (const auto& label : c.labels) EXPECT_NE(find(p.tree, label), kNoNode);
  }
}

TEST(SyntaxMatchTreeTest, InvalidUtf8ReadsAsReplacementCharacters) {
  const std::string text = "[\"a\xff\xfe\"]";
  const auto p = parse("json", text);
  const NodeId content = find(p.tree, "string_content");
  // Each of the two invalid bytes yields its own replacement character of three bytes; they are
  // not merged into one.
  EXPECT_EQ(p.tree.value(content), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // The hash is over the bytes as they are.
  EXPECT_EQ(p.tree.hash(content), content_hash("a\xff\xfe"));
}

TEST(SyntaxMatchTreeTest, VeryDeepJsonConvertsMatchesAndScopesWithoutRecursion) {
  constexpr int kDepth = 10000;
  // For a leaf of 1 the text is 10000 opening brackets, the 1, and 10000 closing brackets, all on
  // one line.
  auto nested = [](const char* leaf) { return std::string(kDepth, '[') + leaf + std::string(kDepth, ']'); };
  const std::string old_text = nested("1"), new_text = nested("2");
  auto old_syntax = SyntaxTree::parse("json", old_text);
  auto new_syntax = SyntaxTree::parse("json", new_text);
  // Both results are dereferenced inside the lambda, so a failed parse has to end the test here.
  ASSERT_TRUE(old_syntax && new_syntax);
  ASSERT_FALSE(old_syntax->has_error());
  // Declared outside the lambda, which fills them by reference, so that the checks can run after
  // it has returned.
  MatchTree a, b;
  std::optional<ByteRange> innermost;
  Scopes scopes;
  TreeDiff d;
  run_on_small_stack([&] {
    a = tree_sitter_to_match_tree(*old_syntax, old_text);
    b = tree_sitter_to_match_tree(*new_syntax, new_text);
    // In pre-order the document is 0 and the arrays are 1 to kDepth, which makes the number kDepth
    // + 1. In the text it follows kDepth brackets, so its range starts at byte kDepth.
    innermost = TsRangeCache(*old_syntax, a).lookup(kDepth + 1);
    scopes = compute_line_scopes(*old_syntax, old_text);
    d = diff_trees(a, b);
  });
  ASSERT_EQ(a.size(), kDepth + 2u);  // document, the arrays, the number
  EXPECT_EQ(innermost, (ByteRange{kDepth, kDepth + 1}));
  // The text has no line break, so there is one entry, and it holds no scope.
  EXPECT_EQ(scopes, Scopes(1));
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].kind, EditActionKind::Update);
  EXPECT_EQ(a.value(d.actions[0].old_node), "1");
  EXPECT_EQ(b.value(d.actions[0].new_node), "2");
}

// The chain from one descent is the chain ts_node_parent climbs, for every node of a few parses.
TEST(SyntaxTreeTest, NodeAndAncestorsIsTheParentChain) {
  const std::pair<std::string_view, std::string> samples[] = {
      {"tsx", "const v = (\n  <Button size=\"small\" label={`a\n b`} />\n);\n"},
      {"html", "<div class=\"a b\"><p id=x>hi</p></div>\n"},
      {"elixir", "defmodule A do\n  def f(x), do: x + 1\nend\n"},
      {"json", "[[[1, [2]], {\"k\": [3]}]]"}};
  for (const auto& [language, text] : samples) {
    auto syntax = SyntaxTree::parse(language, text);
    ASSERT_TRUE(syntax) << language;
    std::vector<TSNode> stack{syntax->root()};
    size_t checked = 0;
    while (!stack.empty()) {
      const TSNode node = stack.back();
      stack.pop_back();
      std::vector<TSNode> climbed;
      // Starts with the node itself and ends with the root, the same order in which
      // node_and_ancestors must return them.
      for (TSNode n = node; !ts_node_is_null(n); n = ts_node_parent(n)) climbed.push_back(n);
      const std::vector<TSNode> chain = node_and_ancestors(node);
      ASSERT_EQ(chain.size(), climbed.size()) << language << " " << ts_node_type(node);
      for (size_t k = 0; k < chain.size(); ++k) EXPECT_TRUE(ts_node_eq(chain[k], climbed[k])) << language << " " << k;
      ++checked;
      // Goes through all children, unnamed tokens included, so the chains of punctuation and
      // keywords are compared as well.
      for (uint32_t i = 0; i < ts_node_child_count(node); ++i) stack.push_back(ts_node_child(node, i));
    }
    // Guards against a parse so small that the comparisons above would prove little.
    EXPECT_GT(checked, 10u) << language;
  }
  // A zeroed TSNode is a null node, which has not even itself in its chain.
  EXPECT_TRUE(node_and_ancestors(TSNode{}).empty());
}

TEST(ParsedTreeDiffTest, ReindentingChangesNothing) {
  const auto a = parse("rust", "fn f() {\n    if x {\n        g(1, 2);\n    }\n}\n");
  // Whitespace changes only where there was some before: the space after "1," becomes a line break
  // with indentation. No gap is added or removed, so the texts fold to the same form.
  const auto b = parse("rust", "fn f() {\n  if x {\n      g(1,\n        2);\n  }\n}\n");
  EXPECT_EQ(a.tree.hash(a.tree.root()), b.tree.hash(b.tree.root()));
  EXPECT_TRUE(diff_trees(a.tree, b.tree).actions.empty());
}

TEST(ParsedTreeDiffTest, RenamedIdentifierIsOneUpdate) {
  const std::string before =
      "fn main() {\n    let total = compute(a, b);\n    println!(\"{}\", total);\n}\n\nfn compute(x: u8, y: u8) -> u8 {\n    x + y\n}\n";
  std::string after = before;
  // The first "a, b" is the argument list of the call in main. The replacement has the same
  // length, so only one byte of the source differs.
  after.replace(after.find("a, b"), 4, "a, c");
  const auto a = parse("rust", before), b = parse("rust", after);
  const auto d = diff_trees(a.tree, b.tree);
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].kind, EditActionKind::Update);
  EXPECT_EQ(a.tree.label(d.actions[0].old_node), "identifier");
  EXPECT_EQ(a.tree.value(d.actions[0].old_node), "b");
  EXPECT_EQ(b.tree.value(d.actions[0].new_node), "c");
  EXPECT_EQ(d.matching.size(), a.tree.size());
}

TEST(ParsedTreeDiffTest, MovedFunctionIsOneMoveAndOutputIsStable) {
  const std::string alpha = "function alpha(a) {\n  const s = a * 2;\n  return s + 1;\n}\n";
  const std::string beta = "function beta(b) {\n  if (b) {\n    return 0;\n  }\n  return b;\n}\n";
  const std::string gamma = "function gamma() {\n  return beta(alpha(1));\n}\n";
  const auto a = parse("javascript", alpha + beta + gamma);
  const auto b = parse("javascript", beta + gamma + alpha);
  const auto d = diff_trees(a.tree, b.tree);
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].kind, EditActionKind::Move);
  EXPECT_EQ(d.actions[0].old_node, find(a.tree, "function_declaration:alpha"));
  EXPECT_EQ(d.actions[0].new_node, find(b.tree, "function_declaration:alpha"));
  EXPECT_EQ(d.actions[0].new_parent, b.tree.root());
  // Without alpha the root's children are beta and gamma, so position 2 is the end.
  EXPECT_EQ(d.actions[0].position, 2u);

  // A larger edit: the same inputs give the same matching and script every time.
  const auto c = parse("javascript", gamma + "function delta() { return 4; }\n" + alpha + beta);
  const auto first = diff_trees(a.tree, c.tree);
  const auto again = diff_trees(a.tree, c.tree);
  EXPECT_EQ(first.matching.pairs(), again.matching.pairs());
  EXPECT_EQ(first.actions, again.actions);
}

TEST(ParsedTreeDiffTest, ReorderedAndRenamedCodeMovesOnlyWholeFunctions) {
  // Every function shares most statements with the others, so their copies are ambiguous; after
  // the renaming no function is isomorphic to its old self.
  auto function = [](int k, const std::string& param) {
    const std::string n = std::to_string(k);
    return "function f" + n + "(" + param + ") {\n  for (let i = 0; i < " + param + ".length; i++) {\n    total += " +
           param + "[i];\n  }\n  log(" + param + ", " + n + ");\n  return total;\n}\n";
  };
  const std::vector<int> order{3, 0, 5, 1, 4, 2};
  std::string before, after;
  for (int k = 0; k < 6; ++k) before += function(k, "input");
  for (int k : order) after += function(k, "data");
  const auto a = parse("javascript", before), b = parse("javascript", after);
  const auto d = diff_trees(a.tree, b.tree);
  size_t updates = 0, moves = 0;
  for (const auto& act : d.actions) {
    if (act.kind == EditActionKind::Update) {
      ++updates;
      EXPECT_EQ(a.tree.value(act.old_node), "input");
      EXPECT_EQ(b.tree.value(act.new_node), "data");
    } else {
      // Any kind other than Update or Move fails, so no part of a function may be deleted and
      // inserted again.
      ASSERT_EQ(act.kind, EditActionKind::Move);
      ++moves;
      EXPECT_EQ(act.new_parent, b.tree.root()) << "a move inside a function";
      // rfind with position 0 can match only at the start, so this tests for a prefix without
      // searching the rest of the label.
      EXPECT_EQ(a.tree.label(act.old_node).rfind("function_declaration:", 0), 0u);
    }
  }
  // Six functions with four uses of the parameter each make 24 updates.
  EXPECT_EQ(updates, 6u * 4u);
  // In the order 3, 0, 5, 1, 4, 2 no increasing run is longer than three, so 6 - 3 = 3 functions
  // have to move.
  EXPECT_EQ(moves, 3u);  // 0, 1, 2 stay in order: the longest run
}

TEST(ParsedTreeDiffTest, ManyIdenticalCopiesStillPairInPlace) {
  // "log" and "0" occur hundreds of times on each side: too many pairs to rank, so they are
  // paired inside the functions the bottom-up phase matches.
  std::string before, after;
  for (int k = 0; k < 200; ++k) {
    // The number keeps the function names distinct, which leaves each function one counterpart by
    // label. In f0 even the two log calls are identical, so they have to pair by order.
    const std::string n = std::to_string(k);
    before += "function f" + n + "(p) { log(p, " + n + "); log(p, 0); }\n";
    after += "function f" + n + "(q) { log(q, " + n + "); log(q, 0); }\n";
  }
  const auto a = parse("javascript", before), b = parse("javascript", after);
  const auto d = diff_trees(a.tree, b.tree);
  // Every old node must find a partner, including all the repeated log and 0 leaves.
  EXPECT_EQ(d.matching.size(), a.tree.size());
  // The parameter occurs three times in each of the 200 functions, which makes 600 updates and
  // leaves no room for a move.
  EXPECT_EQ(d.actions.size(), 600u);
  for (const auto& act : d.actions) {
    ASSERT_EQ(act.kind, EditActionKind::Update);
    EXPECT_EQ(b.tree.value(act.new_node), "q");
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff

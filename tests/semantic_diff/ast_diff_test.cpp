/*
 * Runs the syntax-tree diff on small Rust, Python, TypeScript and JavaScript samples and checks
 * the operations, change ranges, moved blocks and rows it reports. The ast helper picks the
 * language, insists on a result and checks that the rows cover both texts. Change ranges and
 * operation ranges count bytes from the start of the text, while inline changes count characters
 * from the start of a row. The last tests build small trees by hand and call the two matching
 * passes directly: drop_doubtful_pairs frees nodes, which pair_identical_free_siblings can then
 * pair anew.
 */
#include "semantic_diff/ast_diff.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "rows_check.hpp"
#include "semantic_diff/matching_refinement.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {
namespace {

// Paths that end in neither "rs" nor ".py" are treated as TypeScript, "src/a.js" included.
SemanticFileDiff ast(std::string_view path, std::string_view old_text, std::string_view new_text) {
  auto language = path.substr(path.rfind('.') + 1) == "rs" ? "rust" : path.ends_with(".py") ? "python" : "typescript";
  std::optional<SemanticFileDiff> d = try_ast_diff(path, old_text, new_text, language);
  // Reading an empty optional would be undefined behaviour, so a refusal throws and fails the test
  // at once. Tests that expect a refusal call try_ast_diff themselves.
  if (!d) throw std::logic_error("syntax-tree diff gave up on a clean sample");
  expect_rows_cover_both_texts(d->aligned_lines, split_content_lines(old_text).size(),
                               split_content_lines(new_text).size());
  return *d;
}

// The pointers lead into d.operations, so the diff must outlive the returned list; do not pass a
// temporary and keep the result.
std::vector<const DiffOperation*> ops_of(const SemanticFileDiff& d, OperationKind kind) {
  std::vector<const DiffOperation*> out;
  for (const auto& op : d.operations)
    if (op.kind == kind) out.push_back(&op);
  return out;
}

TEST(AstDiff, IdenticalTextsChangeNothing) {
  std::string text = "fn main() {\n    let x = 1;\n}\n";
  SemanticFileDiff d = ast("src/main.rs", text, text);
  EXPECT_TRUE(d.operations.empty());
  EXPECT_TRUE(d.change_ranges.empty());
  EXPECT_TRUE(d.moves.empty());
  EXPECT_EQ(d.additions, 0u);
  EXPECT_EQ(d.deletions, 0u);
  EXPECT_EQ(d.diff_mode, DiffMode::kSemantic);
  EXPECT_FALSE(d.fallback_reason);
  for (const auto& row : d.aligned_lines) EXPECT_EQ(row.kind, RowKind::kContext);
  // Three line feeds give four entries; the text without any line feed in
  // CarriageReturnLineEndsMakeOneLongRow gives one.
  EXPECT_EQ(d.old_scopes.size(), 4u);
  // An absent reason is left out of the encoded object altogether, not written as null.
  EXPECT_EQ(codec::Codec<SemanticFileDiff>::encode(d).contains("fallback_reason"), false);
}

TEST(AstDiff, RenamedIdentifierIsOneRenameWithLinkedRanges) {
  std::string old_text = "fn main() {\n    let total = compute(1);\n}\n";
  std::string new_text = "fn main() {\n    let total = measure(1);\n}\n";
  SemanticFileDiff d = ast("src/main.rs", old_text, new_text);
  ASSERT_EQ(d.operations.size(), 1u);
  const DiffOperation& op = d.operations[0];
  EXPECT_EQ(op.kind, OperationKind::kRename);
  EXPECT_EQ(op.description, "identifier 'compute' changed to 'measure'");
  // One offset serves both sides, since the text before the name is the same and both names have
  // seven letters.
  uint32_t at = static_cast<uint32_t>(old_text.find("compute"));
  EXPECT_EQ(op.old_range, (ByteRange{at, at + 7}));
  EXPECT_EQ(op.new_range, (ByteRange{at, at + 7}));
  ASSERT_EQ(d.change_ranges.size(), 2u);
  // The last field is the index of the partner range in the same list: entry 0 names 1 and entry 1
  // names 0. Reordering the list would break these links.
  EXPECT_EQ(d.change_ranges[0], (ChangeRange{Side::kOld, at, at + 7, ChangeKind::kUpdate, 1}));
  EXPECT_EQ(d.change_ranges[1], (ChangeRange{Side::kNew, at, at + 7, ChangeKind::kUpdate, 0}));
  // A modified line counts once as an addition and once as a deletion.
  EXPECT_EQ(d.additions, 1u);
  EXPECT_EQ(d.deletions, 1u);
  // The row shows exactly the identifier, on each side.
  const AlignedLinePair& row = d.aligned_lines[1];
  EXPECT_EQ(row.kind, RowKind::kModified);
  // Four spaces and the twelve characters of "let total = " put the name at 16, and its seven
  // letters end at 23. The new side's changes are listed before the old side's.
  EXPECT_EQ(row.inline_changes, (std::vector<InlineChange>{{16, 23, Side::kNew}, {16, 23, Side::kOld}}));
}

TEST(AstDiff, DeleteDescriptionQuotesFortyCharacters) {
  // 60 two-byte characters: the snippet is 40 characters (80 bytes), none cut in half.
  std::string word;
  for (int i = 0; i < 60; ++i) word += "\u00e9";
  std::string literal = "\"" + word.substr(0, 58 * 2) + "\"";  // 58 letters and two quotes: 60 characters
  std::string old_text = "fn f() {\n    g(" + literal + ");\n    h();\n}\n";
  std::string new_text = "fn f() {\n    h();\n}\n";
  SemanticFileDiff d = ast("src/lib.rs", old_text, new_text);
  uint32_t at = static_cast<uint32_t>(old_text.find(literal));
  const DiffOperation* found = nullptr;
  // Other nodes may be reported as deleted as well, so the literal's operation is picked by its
  // exact byte range.
  for (const DiffOperation* op : ops_of(d, OperationKind::kDelete))
    if (op->old_range == ByteRange{at, at + static_cast<uint32_t>(literal.size())}) found = op;
  ASSERT_NE(found, nullptr);
  // The opening quote and 39 letters make the 40 characters; the literal's closing quote is cut
  // off.
  std::string quoted = "\"" + word.substr(0, 39 * 2);
  EXPECT_EQ(found->description, "string_literal removed: '" + quoted + "'");
  EXPECT_TRUE(utf8::is_valid(found->description));
  bool range_found = false;
  for (const ChangeRange& r : d.change_ranges)
    range_found |= r.side == Side::kOld && r.kind == ChangeKind::kDelete && r.start_byte == at &&
                   r.end_byte == at + literal.size() && !r.linked_range_idx;
  EXPECT_TRUE(range_found);
}

TEST(AstDiff, CarriageReturnLineEndsMakeOneLongRow) {
  // Lines ended by carriage returns alone are one row; its changes are counted in characters
  // from the start of that row, past the two-byte letters before them.
  std::string old_text = "const \u00e9 = 1;\rconst b = f(\u00e9, 2);\rconst c = 3;\r";
  std::string new_text = "const \u00e9 = 1;\rconst b = g(\u00e9, 2);\rconst c = 4;\r";
  SemanticFileDiff d = ast("src/a.js", old_text, new_text);
  ASSERT_EQ(d.aligned_lines.size(), 1u);
  const AlignedLinePair& row = d.aligned_lines[0];
  EXPECT_EQ(row.kind, RowKind::kModified);
  // The first line has 13 characters with its carriage return and "const b = " has 10, so the
  // called name is at 23. The second line ends at 32, and ten more characters lead to the last
  // number at 42. Counted in bytes, the two-byte letters would shift these to 24 and 44.
  EXPECT_EQ(row.inline_changes, (std::vector<InlineChange>{
                                    {23, 24, Side::kNew}, {42, 43, Side::kNew}, {23, 24, Side::kOld}, {42, 43, Side::kOld}}));
  EXPECT_EQ(d.old_scopes.size(), 1u);
}

TEST(AstDiff, SyntaxErrorGivesUp) {
  // One broken side is enough for no result, whichever side it is; an unknown language gives none
  // either.
  EXPECT_FALSE(try_ast_diff("src/lib.rs", "fn a() {}\n", "fn a() {\n", "rust"));
  EXPECT_FALSE(try_ast_diff("src/lib.rs", "fn a() {\n", "fn a() {}\n", "rust"));
  EXPECT_FALSE(try_ast_diff("x.txt", "a", "b", "txt"));
}

// Statements of a function body that changed order.
TEST(AstDiff, MovedStatementsMultiLineBlocksOnly) {
  std::string old_text =
      "fn f() {\n"
      "    if ready {\n"
      "        go();\n"
      "    }\n"
      "    a();\n"
      "    b();\n"
      "}\n";
  std::string new_text =
      "fn f() {\n"
      "    a();\n"
      "    b();\n"
      "    if ready {\n"
      "        go();\n"
      "    }\n"
      "}\n";
  SemanticFileDiff d = ast("src/lib.rs", old_text, new_text);
  // Moving the if statement alone explains the new order, so a(); and b(); are not reported as
  // moved.
  ASSERT_EQ(ops_of(d, OperationKind::kMove).size(), 1u);
  EXPECT_EQ(ops_of(d, OperationKind::kMove)[0]->description, "expression_statement moved");
  ASSERT_EQ(d.moves.size(), 1u);
  const MoveInfo& move = d.moves[0];
  EXPECT_EQ(move.move_id, 0u);
  EXPECT_EQ(move.hue, 210u);
  EXPECT_EQ(move.description, "expression_statement moved");
  EXPECT_EQ(move.old_line_start, 2u);
  EXPECT_EQ(move.new_line_start, 4u);
  EXPECT_EQ(move.new_line_end, 6u);
  // Every row showing a line of the statement on either side belongs to the move.
  for (const auto& row : d.aligned_lines) {
    bool in_block = (row.old_line && row.old_line->line_num >= 2 && row.old_line->line_num <= 4) ||
                    (row.new_line && row.new_line->line_num >= 4 && row.new_line->line_num <= 6);
    if (in_block) {
      EXPECT_EQ(row.move_id, 0u) << codec::to_json_text(row);
    }
  }

  // One-line statements: the move is an operation, yet no moved block.
  SemanticFileDiff one = ast("src/lib.rs", "fn f() {\n    a();\n    b();\n    c();\n}\n",
                             "fn f() {\n    b();\n    c();\n    a();\n}\n");
  EXPECT_EQ(ops_of(one, OperationKind::kMove).size(), 1u);
  EXPECT_TRUE(one.moves.empty());
}

TEST(AstDiff, NestedMovedBlocksKeepTheOuter) {
  std::string old_text =
      "fn a() {\n    if x {\n        p();\n    }\n    q();\n}\n"
      "fn b() {\n    r();\n}\n"
      "fn c() {\n    s();\n}\n";
  std::string new_text =
      "fn b() {\n    r();\n}\n"
      "fn c() {\n    s();\n}\n"
      "fn a() {\n    q();\n    if x {\n        p();\n    }\n}\n";
  SemanticFileDiff d = ast("src/lib.rs", old_text, new_text);
  // One move is function a, which now follows b and c; the other is inside its body, where q();
  // and the if statement changed places.
  EXPECT_EQ(ops_of(d, OperationKind::kMove).size(), 2u);
  ASSERT_EQ(d.moves.size(), 1u);
  EXPECT_EQ(d.moves[0].description, "function_item:a moved");
  EXPECT_EQ(d.moves[0].old_line_start, 1u);
  EXPECT_EQ(d.moves[0].old_line_end, 6u);
}

TEST(AstDiff, ContainerMovesAreNoBlocks) {
  std::string old_text = "if c:\n    x = 1\n    y = 2\nelse:\n    pass\n";
  std::string new_text = "if c:\n    pass\nelse:\n    x = 1\n    y = 2\n";
  SemanticFileDiff d = ast("a.py", old_text, new_text);
  auto moves = ops_of(d, OperationKind::kMove);
  ASSERT_FALSE(moves.empty());
  // The bodies of the two branches are swapped. Their nodes are plain containers, so even the
  // two-line body yields only move operations and no moved block.
  for (const DiffOperation* op : moves) EXPECT_EQ(op->description, "block moved");
  EXPECT_TRUE(d.moves.empty());
}

TEST(AstDiff, NinthMoveTakesTheFirstHueAgain) {
  // Ten multi-line statements in reverse order: nine of them move.
  std::string old_text = "fn f() {\n", new_text = "fn f() {\n";
  // Each statement takes three lines, so its move qualifies as a block. In reverse order no two
  // statements keep their relative order, which leaves just one that can stay in place.
  for (int k = 0; k < 10; ++k) old_text += "    if c" + std::to_string(k) + " {\n        g();\n    }\n";
  for (int k = 9; k >= 0; --k) new_text += "    if c" + std::to_string(k) + " {\n        g();\n    }\n";
  old_text += "}\n";
  new_text += "}\n";
  SemanticFileDiff d = ast("src/lib.rs", old_text, new_text);
  ASSERT_EQ(d.moves.size(), 9u);
  // Eight different hues, then the first again: the move with id 8 gets the hue of id 0. Ids
  // follow the position in the list.
  const uint16_t hues[] = {210, 30, 150, 330, 90, 270, 60, 180, 210};
  for (size_t n = 0; n < 9; ++n) {
    EXPECT_EQ(d.moves[n].move_id, n);
    EXPECT_EQ(d.moves[n].hue, hues[n]);
  }
}

TEST(AstDiff, SameInputsGiveTheSameJson) {
  std::string old_text =
      "export function alpha(a: number) {\n  return a + 1;\n}\n\n"
      "export function beta(b: string) {\n  console.log(b);\n}\n\n"
      "const gamma = () => {\n  alpha(2);\n  beta('x');\n};\n";
  std::string new_text =
      "const gamma = () => {\n  beta('y');\n  alpha(2);\n};\n\n"
      "export function beta(b: string, c = 1) {\n  console.log(b, c);\n}\n\n"
      "export function alpha(a: number) {\n  return a + 2;\n}\n";
  // Comparing the JSON text also catches a change in the order of operations, ranges or rows, not
  // just in their number.
  std::string first = codec::to_json_text(compute_semantic_diff("src/x.ts", old_text, new_text));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(codec::to_json_text(compute_semantic_diff("src/x.ts", old_text, new_text)), first);

  // Large enough for the two sides to be prepared at once, and diffed from several threads.
  std::string big_old, big_new;
  for (int k = 0; k < 400; ++k) {
    std::string f = "function f" + std::to_string(k) + "(x: number) {\n  return x * " + std::to_string(k) + ";\n}\n";
    big_old += f;
    // Changes the functions 7, 57, 107 and so on up to 357, eight in all, so the large diff has
    // real edits spread through it.
    big_new += k % 50 == 7 ? "function f" + std::to_string(k) + "(x: number) {\n  return x + 1;\n}\n" : f;
  }
  // Keeps the sample from shrinking unnoticed to a size that no longer exercises the parallel
  // preparation.
  ASSERT_GT(big_old.size(), 16u * 1024);
  std::string expected = codec::to_json_text(compute_semantic_diff("src/big.ts", big_old, big_new));
  // The slots exist before any thread starts and each thread writes its own, so the vector never
  // reallocates under them and needs no lock.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = codec::to_json_text(compute_semantic_diff("src/big.ts", big_old, big_new)); });
  // The results may be read only after the joins, and destroying a thread that is still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, expected);
}

// Hand-built trees for the two passes over the matcher's pairs.
struct Trees {
  MatchTree old_tree, new_tree;
  NodeId leaf(MatchTree& t, NodeId parent, std::string label, std::string value) {
    // The hash is taken before the call because the value is moved into an argument there, and the
    // order in which arguments are evaluated is not fixed. It covers the value alone, so leaves
    // with different labels can share a hash.
    uint64_t h = content_hash(value);
    return t.add_child(parent, std::move(label), std::move(value), h);
  }
};

TEST(MatchingRefinement, LaterEqualOldLeafPairsWithTheFreeNewLeaf) {
  Trees t;
  NodeId o_root = t.old_tree.add_root("block", std::nullopt, 1);
  NodeId o1 = t.leaf(t.old_tree, o_root, "identifier", "x");
  NodeId o2 = t.leaf(t.old_tree, o_root, "identifier", "x");
  t.leaf(t.old_tree, o_root, "identifier", "y");
  NodeId n_root = t.new_tree.add_root("block", std::nullopt, 2);
  NodeId n1 = t.leaf(t.new_tree, n_root, "identifier", "x");
  NodeId n2 = t.leaf(t.new_tree, n_root, "number", "x");
  Matching m(t.old_tree.size(), t.new_tree.size());
  // The pass looks among the children of matched parents, so the roots are paired by hand first.
  m.add(o_root, n_root);
  pair_identical_free_siblings(m, t.old_tree, t.new_tree);
  // Two old leaves compete for one new leaf and the later one gets it. The number leaf has the
  // same value hash but another label, so it stays free.
  EXPECT_EQ(m.new_for(o2), n1);
  EXPECT_FALSE(m.has_old(o1));
  EXPECT_FALSE(m.has_new(n2));
}

TEST(MatchingRefinement, ChangedLeafWithAFreeTwinIsSetFree) {
  Trees t;
  NodeId o_root = t.old_tree.add_root("call", std::nullopt, 1);
  NodeId o_a = t.leaf(t.old_tree, o_root, "identifier", "a");
  NodeId n_root = t.new_tree.add_root("call", std::nullopt, 2);
  NodeId n_b = t.leaf(t.new_tree, n_root, "identifier", "b");
  NodeId n_a = t.leaf(t.new_tree, n_root, "identifier", "a");
  Matching m(t.old_tree.size(), t.new_tree.size());
  m.add(o_root, n_root);
  // A deliberately poor pair: "a" is matched to "b" while an unmatched "a" sits under the same new
  // parent.
  m.add(o_a, n_b);
  Matching dropped = drop_doubtful_pairs(m, t.old_tree, t.new_tree);
  // Only the root pair is left. The check must stop the test on failure, as the next line reads
  // the first pair.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.pairs()[0], (std::pair<NodeId, NodeId>{o_root, n_root}));
  // Then the twins pair up.
  pair_identical_free_siblings(dropped, t.old_tree, t.new_tree);
  EXPECT_EQ(dropped.new_for(o_a), n_a);

  // Without a twin and under matched parents of one kind, a changed leaf keeps its partner.
  Trees u;
  NodeId uo = u.old_tree.add_root("call", std::nullopt, 1);
  NodeId uo_a = u.leaf(u.old_tree, uo, "identifier", "a");
  NodeId un = u.new_tree.add_root("call", std::nullopt, 2);
  NodeId un_b = u.leaf(u.new_tree, un, "identifier", "b");
  Matching k(u.old_tree.size(), u.new_tree.size());
  k.add(uo, un);
  k.add(uo_a, un_b);
  EXPECT_EQ(drop_doubtful_pairs(k, u.old_tree, u.new_tree).size(), 2u);
}

TEST(MatchingRefinement, PairsUnderUnmatchedParentsGo) {
  // Inner nodes of different content whose parents are both unmatched; and leaves likewise.
  Trees t;
  // Both roots carry hash 1 and so count as equal content, and their pair survives though it has
  // no parents. The inner nodes all have different hashes, so equal content cannot save them.
  NodeId o_root = t.old_tree.add_root("program", std::nullopt, 1);
  NodeId o_p = t.old_tree.add_child(o_root, "if", std::nullopt, 2);
  NodeId o_in = t.old_tree.add_child(o_p, "call", std::nullopt, 3);
  NodeId o_leaf = t.leaf(t.old_tree, o_in, "identifier", "a");
  NodeId n_root = t.new_tree.add_root("program", std::nullopt, 1);
  NodeId n_p = t.new_tree.add_child(n_root, "while", std::nullopt, 4);
  NodeId n_in = t.new_tree.add_child(n_p, "call", std::nullopt, 5);
  NodeId n_leaf = t.leaf(t.new_tree, n_in, "identifier", "b");
  Matching m(t.old_tree.size(), t.new_tree.size());
  // The "if" and "while" parents are left out of the matching on purpose.
  m.add(o_root, n_root);
  m.add(o_in, n_in);
  m.add(o_leaf, n_leaf);
  // Round one drops the inner pair (its parents are unmatched); round two the leaf pair, whose
  // parents are no longer matched.
  Matching dropped = drop_doubtful_pairs(m, t.old_tree, t.new_tree);
  EXPECT_EQ(dropped.pairs(), (std::vector<std::pair<NodeId, NodeId>>{{o_root, n_root}}));
}

}  // namespace
}  // namespace vornelith::semantic_diff

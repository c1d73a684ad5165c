#include <gtest/gtest.h>

#include <string>

#include "semantic_merge/ast_context.hpp"
#include "semantic_merge/classify.hpp"
#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {
namespace {

const std::string kThreeFunctions =
    "fn alpha() -> i32 {\n    let unused = 5;\n    f(1, 2)\n}\n\n"
    "fn beta() -> i32 {\n    2\n}\n\n"
    "fn gamma() -> i32 {\n    3\n}\n";

// gamma moved to the top.
const std::string kGammaFirst =
    "fn gamma() -> i32 {\n    3\n}\n\n"
    "fn alpha() -> i32 {\n    let unused = 5;\n    f(1, 2)\n}\n\n"
    "fn beta() -> i32 {\n    2\n}\n";

std::string replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool synthesized(const ThreeWayMerge& m) {
  for (const auto& h : m.hunks)
    if (h.description.find("AST synthesis") != std::string::npos) return true;
  return false;
}

TEST(StructuralSynthesis, AMoveLayeredWithALiteralEdit) {
  const std::string theirs = replace(kThreeFunctions, "    3\n", "    30\n");
  ThreeWayMerge m = merge_three_way("src/lib.rs", kThreeFunctions, kGammaFirst, theirs);
  EXPECT_TRUE(m.clean);
  EXPECT_EQ(m.engine, MergeEngine::Semantic);
  EXPECT_EQ(m.merged_text, replace(kGammaFirst, "    3\n", "    30\n"));
  ASSERT_EQ(m.hunks.size(), 1u);
  const MergeHunk& h = m.hunks[0];
  EXPECT_EQ(h.conflict_class, ConflictClass::MovePlusEdit);
  EXPECT_EQ(h.description,
            "ours made a structural move; theirs edited the content - AST synthesis layered both cleanly");
  EXPECT_EQ(h.resolution, Resolution::applied(m.merged_text));
  EXPECT_EQ(h.merged_line_start, 1u);
  EXPECT_EQ(h.merged_line_end, line_count(m.merged_text));
  EXPECT_EQ(h.node_kind, std::nullopt);

  // The same with the sides swapped names theirs as the mover.
  ThreeWayMerge swapped = merge_three_way("src/lib.rs", kThreeFunctions, theirs, kGammaFirst);
  ASSERT_EQ(swapped.hunks.size(), 1u);
  EXPECT_EQ(swapped.hunks[0].description,
            "theirs made a structural move; ours edited the content - AST synthesis layered both cleanly");
  EXPECT_EQ(swapped.merged_text, m.merged_text);
}

TEST(StructuralSynthesis, AWrapLayeredWithAnInnerEdit) {
  const std::string base = "fn run(x: i32) {\n    step(1);\n    done();\n}\n";
  const std::string ours = "fn run(x: i32) {\n    if x > 0 {\n        step(1);\n    }\n    done();\n}\n";
  const std::string theirs = "fn run(x: i32) {\n    step(2);\n    done();\n}\n";
  ThreeWayMerge m = merge_three_way("src/run.rs", base, ours, theirs);
  EXPECT_TRUE(m.clean);
  EXPECT_EQ(m.merged_text, "fn run(x: i32) {\n    if x > 0 {\n        step(2);\n    }\n    done();\n}\n");
  ASSERT_EQ(m.hunks.size(), 1u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::ScaffoldPlusContent);
  EXPECT_EQ(m.hunks[0].description,
            "ours made a wrapping change; theirs edited the content - AST synthesis layered both cleanly");

  // Theirs also adding a statement brings new content: neither side can carry the other.
  const std::string more = "fn run(x: i32) {\n    step(2);\n    done();\n    extra();\n}\n";
  EXPECT_FALSE(synthesized(merge_three_way("src/run.rs", base, ours, more)));
}

TEST(StructuralSynthesis, FallsToTheLineMergeWhenTheBuildIsAbandoned) {
  // Both sides delete the same argument: theirs' delete has no partner on ours' side.
  const std::string ours = replace(kGammaFirst, "f(1, 2)", "f(1)");
  const std::string theirs = replace(kThreeFunctions, "f(1, 2)", "f(1)");
  ThreeWayMerge both_deleted = merge_three_way("src/lib.rs", kThreeFunctions, ours, theirs);
  EXPECT_FALSE(synthesized(both_deleted));
  EXPECT_TRUE(both_deleted.clean);
  EXPECT_EQ(both_deleted.merged_text, ours);

  // Theirs deletes a whole statement: its deletes of the statement and of the nodes inside it
  // overlap in ours' text.
  const std::string removed = replace(kThreeFunctions, "    let unused = 5;\n", "");
  ThreeWayMerge overlapping = merge_three_way("src/lib.rs", kThreeFunctions, kGammaFirst, removed);
  EXPECT_FALSE(synthesized(overlapping));
  EXPECT_TRUE(overlapping.clean);
  EXPECT_EQ(overlapping.merged_text, replace(kGammaFirst, "    let unused = 5;\n", ""));
}

TEST(StructuralSynthesis, AChangeOutsideTheScriptIsNeverDropped) {
  // An operator is no node of its own: theirs' script is empty, yet theirs changed the text. The
  // synthesis must not take ours alone and call it clean.
  const std::string base = "fn a() -> i32 {\n    1\n}\n\nfn g(x: i32) -> i32 {\n    x + 1\n}\n";
  const std::string ours = "fn g(x: i32) -> i32 {\n    x + 1\n}\n\nfn a() -> i32 {\n    1\n}\n";
  const std::string theirs = replace(base, "x + 1", "x - 1");
  ThreeWayMerge m = merge_three_way("src/lib.rs", base, ours, theirs);
  EXPECT_FALSE(synthesized(m));
  EXPECT_NE(m.merged_text.find("x - 1"), std::string::npos) << m.merged_text;
}

struct SyntaxCase {
  std::string what;
  std::string path, base, ours, theirs;
  ConflictClass conflict_class;
  std::string description;
  ResolutionKind resolution;
  std::optional<std::string> node_kind;
};

TEST(ClassifyAndResolve, SyntaxRules) {
  const std::string nested = "fn b() {\n    if ok {\n        step(1);\n    }\n}\n";
  const std::string area = "fn area(w: i32, h: i32) -> i32 {\n    let s = w * h;\n    s\n}\n";
  // The name's "é" takes bytes 59 and 60 of the first line: the cut falls before it.
  const std::string long_name = "fn " + std::string(56, 'a') + "\u00e9";
  const std::string long_signature = long_name + "(w: i32, h: i32) -> i32 {\n    let s = w * h;\n    s\n}\n";
  const std::vector<SyntaxCase> cases = {
      {"ours replaced the function theirs edits", "src/b.rs", nested,
       "fn c() {\n    if ok {\n        other();\n    }\n}\n", replace(nested, "step(1)", "step(2)"),
       ConflictClass::StructuralContradiction, "ours deleted the enclosing function_item; the other side modified it",
       ResolutionKind::Manual, "block: {"},
      {"ours renamed a parameter theirs uses", "src/area.rs", area,
       "fn area(width: i32, h: i32) -> i32 {\n    let s = width * h;\n    s\n}\n",
       replace(area, "    s\n", "    println!(\"{}\", w);\n    s\n"), ConflictClass::RenamePropagation,
       "ours renamed `w` -> `width`; theirs added a reference using the old name", ResolutionKind::Suggested,
       "function_item: fn area(w: i32, h: i32) -> i32 {"},
      {"both renamed the parameter", "src/area.rs", long_signature,
       long_name + "(width: i32, h: i32) -> i32 {\n    let s = width * h;\n    s\n}\n",
       long_name + "(wide: i32, h: i32) -> i32 {\n    let s = wide * h;\n    s\n}\n",
       ConflictClass::OverlapModified, "both sides modified the same region differently", ResolutionKind::Manual,
       "function_item: fn " + std::string(56, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThreeWayMerge m = merge_three_way(c.path, c.base, c.ours, c.theirs);
    EXPECT_FALSE(m.clean);
    EXPECT_EQ(m.engine, MergeEngine::Semantic);
    ASSERT_EQ(m.hunks.size(), 1u) << m.merged_text;
    EXPECT_EQ(m.hunks[0].conflict_class, c.conflict_class);
    EXPECT_EQ(m.hunks[0].description, c.description);
    EXPECT_EQ(m.hunks[0].resolution.kind, c.resolution);
    EXPECT_EQ(m.hunks[0].node_kind, c.node_kind);
    if (c.resolution == ResolutionKind::Suggested) {
      EXPECT_EQ(m.hunks[0].resolution.text, m.hunks[0].ours_text);
    }
  }
}

TEST(ClassifyAndResolve, EqualBaseSectionsEachFindTheirOwnOccurrence) {
  // Two functions share a line; ours replaces b by c. Only the second block lies in b, which is
  // gone on our side.
  const std::string body = "    if ok {\n        let v = 1;\n    }\n}\n";
  const std::string base = "fn a() {\n" + body + "fn b() {\n" + body;
  const std::string ours = replace(replace(base, "let v = 1", "let v = 2"), "fn b() {\n    if ok {\n        let v = 1",
                                   "fn c() {\n    if ok {\n        let v = 2");
  const std::string theirs = replace(replace(base, "let v = 1", "let v = 3"), "let v = 1", "let v = 3");
  ThreeWayMerge m = merge_three_way("src/twice.rs", base, ours, theirs);
  ASSERT_EQ(m.hunks.size(), 2u) << m.merged_text;
  EXPECT_EQ(m.hunks[0].base_text, m.hunks[1].base_text);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::OverlapModified);
  EXPECT_EQ(m.hunks[1].conflict_class, ConflictClass::StructuralContradiction);
}

TEST(SyntaxHelpers, WalkEnclosingAndOpsInRegion) {
  const std::string text = "fn a() {\n    1\n}\n";
  auto context = AstContext::build("rust", text, "fn a() {\n    2\n}\n", "fn a() {\n    1\n}\nfn b() {}\n");
  ASSERT_TRUE(context.has_value());
  std::optional<TSNode> slot;
  walk_enclosing(context->base_syntax.root(), 13, 14, slot);
  ASSERT_TRUE(slot.has_value());
  EXPECT_STREQ(ts_node_type(*slot), "integer_literal");
  // An empty range at the boundary of two siblings goes to the later one (or below it).
  std::optional<TSNode> boundary;
  walk_enclosing(context->base_syntax.root(), 7, 7, boundary);
  EXPECT_STREQ(ts_node_type(*boundary), "block");
  std::optional<TSNode> none;
  walk_enclosing(context->base_syntax.root(), 0, 100, none);
  EXPECT_FALSE(none.has_value());

  NodeSet empty(context->base_tree.size(), false);
  auto inserts = ops_in_region(context->theirs_ops, empty);
  ASSERT_FALSE(inserts.empty());
  for (const EditAction* a : inserts) EXPECT_EQ(a->kind, EditActionKind::Insert);
  EXPECT_TRUE(ops_in_region(context->ours_ops, empty).empty());  // ours only updated

  EXPECT_FALSE(AstContext::build("rust", text, "fn a( {\n", text).has_value());
  EXPECT_FALSE(AstContext::build("klingon", text, text, text).has_value());
}

}  // namespace
}  // namespace vornelith::semantic_merge

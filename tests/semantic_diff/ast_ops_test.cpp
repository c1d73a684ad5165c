/*
 * Checks the list of node edits that try_ast_ops derives from two texts, and the JSON forms in
 * which an AstEditOp is written and read. An edit carries ranges and text only for the sides it
 * touches, and the inserts tested here also carry an anchor that says where the new node belongs.
 * An empty optional stands for unchanged texts as well as for a text that does not parse or an
 * unknown language, so the result alone does not tell these apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "semantic_diff/ast_ops.hpp"

namespace vornelith::semantic_diff {
namespace {

// The label must match in full: "function_item" does not find "function_item:b". The pointer leads
// into ops, so the list must outlive it; nullptr means no match.
const AstEditOp* first_of(const std::vector<AstEditOp>& ops, AstEditOpKind kind, std::string_view node_type) {
  for (const auto& op : ops)
    if (op.kind == kind && op.node_type == node_type) return &op;
  return nullptr;
}

TEST(TryAstOps, NothingWithoutAChange) {
  const std::string text = "fn a() {\n    1\n}\n";
  EXPECT_EQ(try_ast_ops(text, text, "rust"), std::nullopt);
  EXPECT_EQ(try_ast_ops(text, "fn a() {\n    1\n", "rust"), std::nullopt);  // the new text does not parse
  EXPECT_EQ(try_ast_ops("fn a() {\n", text, "rust"), std::nullopt);         // nor does the old
  EXPECT_EQ(try_ast_ops(text, "fn b() {}\n", "brainfuck"), std::nullopt);
}

TEST(TryAstOps, AnAppendedFunctionIsAnchoredAfterTheOneBefore) {
  auto ops = try_ast_ops("fn a() {}\n", "fn a() {}\n\nfn b() {}\n", "rust");
  ASSERT_TRUE(ops.has_value());
  const AstEditOp* insert = first_of(*ops, AstEditOpKind::Insert, "function_item:b");
  ASSERT_NE(insert, nullptr);
  // The first function with its line feed takes ten bytes and the blank line one, so the new one
  // starts at 11; its nine bytes end at 20, which is exclusive.
  EXPECT_EQ(insert->new_range, (ByteRange{11, 20}));
  EXPECT_EQ(insert->new_text, "fn b() {}");
  EXPECT_EQ(insert->old_range, std::nullopt);
  EXPECT_EQ(insert->old_text, std::nullopt);
  EXPECT_EQ(insert->description, "function_item:b added");
  // The anchor names the preceding sibling by its bare node type, without the ":a" that an
  // operation's own label would carry, and quotes its text.
  EXPECT_EQ(insert->anchor, (AstNodeAnchor{"after", "function_item", "fn a() {}"}));
}

TEST(TryAstOps, AFirstStatementIsAnchoredAsFirstChildOfItsBlock) {
  const std::string after = "fn a() {\n    one();\n    two();\n}\n";
  auto ops = try_ast_ops("fn a() {\n    two();\n}\n", after, "rust");
  ASSERT_TRUE(ops.has_value());
  const AstEditOp* insert = first_of(*ops, AstEditOpKind::Insert, "expression_statement");
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->new_text, "one();");
  // With no sibling before it, the statement is anchored to its parent. The quoted block is the
  // one from the new text, as it already contains one();.
  EXPECT_EQ(insert->anchor, (AstNodeAnchor{"first-child", "block", "{\n    one();\n    two();\n}"}));
}

TEST(TryAstOps, ARenameIsAnUpdateAndADeleteHasNoNewSide) {
  auto renamed = try_ast_ops("fn a() {\n    let x = 1;\n}\n", "fn a() {\n    let y = 1;\n}\n", "rust");
  ASSERT_TRUE(renamed.has_value());
  // The enclosing nodes differ only through the identifier and are not reported themselves.
  ASSERT_EQ(renamed->size(), 1u);
  const AstEditOp& update = renamed->front();
  EXPECT_EQ(update.kind, AstEditOpKind::Update);
  EXPECT_EQ(update.node_type, "identifier");
  EXPECT_EQ(update.description, "identifier 'x' renamed to 'y'");
  // Nine bytes for the first line, four spaces and "let " lead to 17.
  EXPECT_EQ(update.old_range, (ByteRange{17, 18}));
  EXPECT_EQ(update.new_range, (ByteRange{17, 18}));
  EXPECT_EQ(update.anchor, std::nullopt);

  auto deleted = try_ast_ops("fn a() {}\nfn b() {}\n", "fn a() {}\n", "rust");
  ASSERT_TRUE(deleted.has_value());
  const AstEditOp* del = first_of(*deleted, AstEditOpKind::Delete, "function_item:b");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->old_text, "fn b() {}");
  EXPECT_EQ(del->description, "function_item:b removed");
  EXPECT_EQ(del->new_range, std::nullopt);
  EXPECT_EQ(del->new_text, std::nullopt);
  EXPECT_EQ(del->anchor, std::nullopt);
  // Written with all eight keys, absent values as null.
  EXPECT_EQ(codec::to_json_text(*del),
            R"({"kind":"delete","node_type":"function_item:b","old_range":[10,19],"new_range":null,)"
            R"("description":"function_item:b removed","old_text":"fn b() {}","new_text":null,"anchor":null})");
}

TEST(TryAstOps, TheSameInputsGiveByteIdenticalOperations) {
  const std::string before = "fn a() {\n    let x = 1;\n}\n\nfn b() {}\n\nfn c() {\n    c1();\n}\n";
  const std::string after = "fn c() {\n    c2();\n}\n\nfn a() {\n    let y = 1;\n    more();\n}\n";
  auto first = try_ast_ops(before, after, "rust");
  auto second = try_ast_ops(before, after, "rust");
  ASSERT_TRUE(first.has_value());
  // Guards against a hollow comparison: the sample reorders, renames, removes and adds code, so
  // the list must hold several operations.
  EXPECT_GT(first->size(), 3u);
  EXPECT_EQ(codec::dump(codec::encode(*first)), codec::dump(codec::encode(*second)));
}

TEST(AstEditOp, ReadsItsStoredForms) {
  // The array form lists the fields by position: kind, node type, old range, new range,
  // description, old text, new text, anchor.
  auto op = codec::from_json_text<AstEditOp>(
      R"j(["insert","call",null,[1,5],"call added",null,"f()",["after","identifier","x"]])j");
  EXPECT_EQ(op.kind, AstEditOpKind::Insert);
  EXPECT_EQ(op.new_range, (ByteRange{1, 5}));
  EXPECT_EQ(op.anchor, (AstNodeAnchor{"after", "identifier", "x"}));
  // Optional keys may be missing altogether and then read as absent, just like null.
  auto sparse = codec::from_json_text<AstEditOp>(R"({"kind":"move","node_type":"x","description":"x moved"})");
  EXPECT_EQ(sparse.old_range, std::nullopt);
  try {
    // The reported column is the end of the bad value: {"kind":"rename" is 16 characters long. The
    // next line is reached only if decoding wrongly succeeds.
    codec::from_json_text<AstEditOp>(R"({"kind":"rename","node_type":"x","description":""})");
    ADD_FAILURE();
  } catch (const codec::DecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown variant `rename`, expected one of `insert`, `delete`, `update`, `move` at line 1 column 16");
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff

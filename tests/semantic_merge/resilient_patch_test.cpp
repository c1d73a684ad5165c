#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "semantic_diff/ast_ops.hpp"
#include "semantic_merge/resilient_patch.hpp"

namespace vornelith::semantic_merge {
namespace {

using semantic_diff::AstEditOp;
using semantic_diff::AstEditOpKind;
using semantic_diff::AstNodeAnchor;

// What the diff was made against, and the file as it is now: alpha's body changed since.
const std::string kOld = "fn alpha() -> i32 {\n    1\n}\n\nfn beta() -> i32 {\n    2\n}\n";
const std::string kCurrent = "fn alpha() -> i32 {\n    10\n}\n\nfn beta() -> i32 {\n    2\n}\n";
const std::string kAlpha = "fn alpha() -> i32 {\n    10\n}";
const std::string kBeta = "fn beta() -> i32 {\n    2\n}";
// Changes alpha's 1 to 5: applies to kOld, not to kCurrent.
const std::string kStaleDiff =
    "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,4 +1,4 @@\n fn alpha() -> i32 {\n-    1\n+    5\n }\n \n";

AstEditOp update(std::string type, std::string old_text, std::string new_text) {
  AstEditOp op;
  op.kind = AstEditOpKind::Update;
  op.node_type = std::move(type);
  op.old_text = std::move(old_text);
  op.new_text = std::move(new_text);
  return op;
}

AstEditOp remove(std::string type, std::string old_text) {
  AstEditOp op;
  op.kind = AstEditOpKind::Delete;
  op.node_type = std::move(type);
  op.old_text = std::move(old_text);
  return op;
}

AstEditOp insert(std::string type, std::string new_text, std::optional<AstNodeAnchor> anchor,
                 std::optional<std::pair<uint32_t, uint32_t>> new_range = std::nullopt) {
  AstEditOp op;
  op.kind = AstEditOpKind::Insert;
  op.node_type = std::move(type);
  op.new_text = std::move(new_text);
  op.anchor = std::move(anchor);
  op.new_range = new_range;
  return op;
}

AstEditOp move(std::string type, std::string old_text, AstNodeAnchor anchor,
               std::optional<std::string> new_text = std::nullopt) {
  AstEditOp op;
  op.kind = AstEditOpKind::Move;
  op.node_type = std::move(type);
  op.old_text = std::move(old_text);
  op.new_text = std::move(new_text);
  op.anchor = std::move(anchor);
  return op;
}

AstNodeAnchor after(std::string kind, std::string text) { return {"after", std::move(kind), std::move(text)}; }
AstNodeAnchor first_child(std::string kind, std::string text) {
  return {"first-child", std::move(kind), std::move(text)};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const AstEditOp kRenameBeta = update("identifier", "beta", "gamma");
const std::string kRenamed = replaced(kCurrent, "beta", "gamma");

struct RouteCase {
  const char* name;
  std::string path;
  std::string current;
  std::string patch;
  std::optional<std::vector<AstEditOp>> operations;
  std::optional<std::string> content;
  ResilientPath route;
};

void check(const RouteCase& c) {
  const auto* ops = c.operations ? &*c.operations : nullptr;
  ResilientPatchResult r = apply_patch_resilient(c.path, c.current, c.patch, ops);
  EXPECT_EQ(resilient_path_name(r.path), resilient_path_name(c.route)) << c.name;
  EXPECT_EQ(r.content, c.content) << c.name;
}

TEST(ResilientPatch, ChoosesTheRouteInItsFixedOrder) {
  using P = ResilientPath;
  const RouteCase cases[] = {
      {"a diff that applies wins over the operations", "src/lib.rs", kOld, kStaleDiff,
       std::vector{kRenameBeta}, replaced(kOld, "    1\n", "    5\n"), P::Direct},
      {"a diff that does not parse stops everything", "src/lib.rs", kCurrent, "not a diff\n",
       std::vector{kRenameBeta}, std::nullopt, P::ParseFailed},
      {"an empty list keeps the text", "src/lib.rs", kCurrent, kStaleDiff, std::vector<AstEditOp>{}, kCurrent,
       P::AstOpsRecovered},
      {"an empty list needs no grammar", "notes.txt", "(((\n", kStaleDiff, std::vector<AstEditOp>{}, "(((\n",
       P::AstOpsRecovered},
      {"no list is no reference", "src/lib.rs", kCurrent, kStaleDiff, std::nullopt, std::nullopt, P::NoReference},
      {"the operations when the diff is stale", "src/lib.rs", kCurrent, kStaleDiff, std::vector{kRenameBeta},
       kRenamed, P::AstOpsRecovered},
      {"a file of no language", "src/lib.txt", kCurrent, kStaleDiff, std::vector{kRenameBeta}, std::nullopt,
       P::NoReference},
      {"a syntax error in the current text", "src/lib.rs", kCurrent + "fn broken( {\n", kStaleDiff,
       std::vector{kRenameBeta}, std::nullopt, P::NoReference},
      {"an update to the same text gives nothing and stops nothing", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{update("identifier", "alpha", "alpha"), kRenameBeta}, kRenamed, P::AstOpsRecovered},
      {"an ambiguous delete abandons the resolvable rename beside it", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{kRenameBeta, remove("primitive_type", "i32")}, std::nullopt, P::NoReference},
      {"an ambiguous update abandons the route", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{update("primitive_type", "i32", "u8")}, std::nullopt, P::NoReference},
      {"a node that is not there", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{update("identifier", "delta", "epsilon")}, std::nullopt, P::NoReference},
      {"an update without its new text", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{[] {
         AstEditOp op = update("identifier", "beta", "gamma");
         op.new_text.reset();
         return op;
       }()},
       std::nullopt, P::NoReference},
      {"an insert without an anchor", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("function_item", "fn z() {}", std::nullopt), kRenameBeta},
       std::nullopt, P::NoReference},
      {"a delete without its old text", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{[] {
         AstEditOp op = remove("identifier", "beta");
         op.old_text.reset();
         return op;
       }()},
       std::nullopt, P::NoReference},
      {"a node type of kind, colon and name", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{update("function_item:beta", kBeta, "fn beta() {}")}, replaced(kCurrent, kBeta, "fn beta() {}"),
       P::AstOpsRecovered},
      {"the beginning of a kind without the colon matches nothing", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{update("function", kBeta, "fn beta() {}")}, std::nullopt, P::NoReference},
      {"an unknown anchor position", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("function_item", "fn z() {}", AstNodeAnchor{"before", "function_item", kBeta})}, std::nullopt,
       P::NoReference},
  };
  for (const RouteCase& c : cases) check(c);
}

TEST(ResilientPatch, DropsInsertsThatAnotherInsertAlreadyBrings) {
  // The outer insert brings a whole function; the two others lie in it, one by its recorded
  // range, one by anchoring on text that only the outer insert adds. Each of them would apply
  // on its own, so only the selection keeps them out.
  const std::string delta = "fn delta() -> i32 {\n    10\n}";
  const AstEditOp outer = insert("function_item", delta, after("function_item", kAlpha), std::pair{29u, 56u});
  const AstEditOp nested = insert("line_comment", "// nested", after("identifier", "beta"), std::pair{40u, 45u});
  const AstEditOp on_added_text = insert("line_comment", "// anchored", after("integer_literal", "10"));
  const std::string expected = replaced(kCurrent, kAlpha + "\n", kAlpha + "\n" + delta + "\n");
  for (const auto& ops : {std::vector{outer, nested}, std::vector{nested, outer}, std::vector{on_added_text, outer}}) {
    check({"only the outer insert", "src/lib.rs", kCurrent, kStaleDiff, ops, expected, ResilientPath::AstOpsRecovered});
  }
  // A range identical to the outer one does not count as nested.
  AstEditOp twin = nested;
  twin.new_range = outer.new_range;
  check({"an identical range is kept", "src/lib.rs", kCurrent, kStaleDiff, std::vector{outer, twin},
         replaced(expected, "fn beta(", "fn beta\n// nested\n("), ResilientPath::AstOpsRecovered});
}

TEST(ResilientPatch, TwoInsertsAtOneAnchorPutTheLaterFirst) {
  const std::vector ops{insert("function_item", "fn x() {}", after("function_item", kBeta)),
                        insert("function_item", "fn y() {}", after("function_item", kBeta))};
  check({"later first", "src/lib.rs", kCurrent, kStaleDiff, ops, kCurrent.substr(0, kCurrent.size() - 1) +
         "\nfn y() {}\nfn x() {}\n", ResilientPath::AstOpsRecovered});
}

TEST(ResilientPatch, OrdersEditsAndRefusesOverlaps) {
  // The second line of the file begins where beta begins: the whole file's "first-child"
  // falls back to just after its first line feed.
  const std::string current = "fn alpha() -> i32 { 10 }\nfn beta() -> i32 {\n    2\n}\n";
  const AstEditOp drop_beta = remove("function_item", kBeta);
  const AstEditOp add_at_beta = insert("function_item", "fn z() {}", first_child("source_file", current));
  check({"delete, then insert at its start", "src/lib.rs", current, kStaleDiff, std::vector{drop_beta, add_at_beta},
         "fn alpha() -> i32 { 10 }\nfn z() {}\n\n", ResilientPath::AstOpsRecovered});
  check({"insert, then delete from the same start", "src/lib.rs", current, kStaleDiff,
         std::vector{add_at_beta, drop_beta}, std::nullopt, ResilientPath::NoReference});
  check({"two edits of one node overlap", "src/lib.rs", kCurrent, kStaleDiff,
         std::vector{remove("function_item", kBeta), update("identifier", "beta", "gamma")}, std::nullopt,
         ResilientPath::NoReference});
}

TEST(ResilientPatch, MovesANodeAndRefusesMovesOntoItself) {
  using P = ResilientPath;
  const RouteCase cases[] = {
      {"after the other function, with the recorded new text", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{move("function_item", kAlpha, after("function_item", kBeta), "fn alpha() -> i32 {\n    11\n}")},
       "\n\n" + kBeta + "\nfn alpha() -> i32 {\n    11\n}\n", P::AstOpsRecovered},
      {"without new text the old text moves", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{move("function_item", kAlpha, after("function_item", kBeta))}, "\n\n" + kBeta + "\n" + kAlpha + "\n",
       P::AstOpsRecovered},
      {"to its own end", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{move("function_item", kBeta, after("function_item", kBeta))}, std::nullopt, P::NoReference},
      {"into itself", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{move("function_item", kBeta, after("integer_literal", "2"))}, std::nullopt, P::NoReference},
      {"to its own start", "src/lib.rs", "fn a() {}\n" + kBeta + "\n", kStaleDiff,
       std::vector{move("function_item", kBeta, first_child("source_file", "fn a() {}\n" + kBeta + "\n"))},
       std::nullopt, P::NoReference},
  };
  for (const RouteCase& c : cases) check(c);
}

TEST(ResilientPatch, PlacesInsertionsByTheirAnchor) {
  using P = ResilientPath;
  const RouteCase cases[] = {
      {"after a node followed by a line feed", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("function_item", "fn z() {}", after("function_item", kAlpha))},
       replaced(kCurrent, kAlpha, kAlpha + "\nfn z() {}"), P::AstOpsRecovered},
      {"after a node that ends a text without a final line feed", "src/lib.rs", "fn a() {}", kStaleDiff,
       std::vector{insert("function_item", "fn b() {}", after("function_item", "fn a() {}"))},
       "fn a() {}\nfn b() {}\n", P::AstOpsRecovered},
      {"first child of a body: before its first named child", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("let_declaration", "let x = 3;", first_child("block", "{\n    2\n}"))},
       replaced(kCurrent, "    2\n", "    let x = 3;\n2\n"), P::AstOpsRecovered},
      {"first child of a body with no named child: after its line feed", "src/lib.rs", "fn e() {\n}\n", kStaleDiff,
       std::vector{insert("let_declaration", "let x = 1;", first_child("block", "{\n}"))},
       "fn e() {\nlet x = 1;\n}\n", P::AstOpsRecovered},
      {"first child of a one-line node of another kind: after the brace", "src/lib.rs", "struct S { a: i32 }\n",
       kStaleDiff, std::vector{insert("field_declaration", "b: u8,", first_child("field_declaration_list", "{ a: i32 }"))},
       "struct S {b: u8,\n a: i32 }\n", P::AstOpsRecovered},
      {"first child of a node made only of name characters: at its end", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("line_comment", "// c", first_child("identifier", "beta"))},
       replaced(kCurrent, "beta", "beta// c\n"), P::AstOpsRecovered},
      {"first child of a name opening with a character of two bytes: after the whole character", "src/lib.rs",
       "fn \u00e9a() {}\n", kStaleDiff, std::vector{insert("line_comment", "// c", first_child("identifier", "\u00e9a"))},
       "fn \u00e9// c\na() {}\n", P::AstOpsRecovered},
      {"an anchor that matches twice", "src/lib.rs", kCurrent, kStaleDiff,
       std::vector{insert("line_comment", "// c", after("primitive_type", "i32"))}, std::nullopt, P::NoReference},
  };
  for (const RouteCase& c : cases) check(c);
}

TEST(ResilientPatch, ReplaysTheRecordedOperationsOfARealChange) {
  // Recorded from kOld -> (beta returns 20); since then a comment took the blank line that the
  // diff holds as context, so only the operations can carry the change over.
  const std::string recorded_new = replaced(kOld, "    2\n", "    20\n");
  auto ops = semantic_diff::try_ast_ops(kOld, recorded_new, "rust");
  ASSERT_TRUE(ops);
  const std::string diff =
      "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -3,5 +3,5 @@\n }\n \n fn beta() -> i32 {\n-    2\n+    20\n }\n";
  const std::string current = replaced(kOld, "}\n\nfn beta", "}\n// note\nfn beta");
  check({"stale diff, recorded operations", "src/lib.rs", current, diff, *ops, replaced(current, "    2\n", "    20\n"),
         ResilientPath::AstOpsRecovered});
  check({"the same diff on the text it was made against", "src/lib.rs", kOld, diff, *ops, recorded_new,
         ResilientPath::Direct});
}

TEST(AstEditOpReading, ReadsTheStoredFormAndNamesWhatIsWrong) {
  const std::string full =
      R"({"kind":"move","node_type":"function_item:a","old_range":[1,2],"new_range":null,"description":"d",)"
      R"("old_text":"x","extra":5,"anchor":{"position":"after","anchor_kind":"k","anchor_text":"t"}})";
  AstEditOp op = codec::from_json_text<AstEditOp>(full);
  EXPECT_EQ(op.kind, AstEditOpKind::Move);
  EXPECT_EQ(op.old_range, (std::pair{1u, 2u}));
  EXPECT_FALSE(op.new_range);
  EXPECT_FALSE(op.new_text);
  EXPECT_EQ(op.anchor, (AstNodeAnchor{"after", "k", "t"}));
  EXPECT_EQ(codec::from_json_text<AstEditOp>(
                R"(["move","function_item:a",[1,2],null,"d","x",null,["after","k","t"]])"),
            op);

  const std::pair<std::string, std::string> failures[] = {
      {R"({"kind":"rename","node_type":"n","description":"d"})",
       "unknown variant `rename`, expected one of `insert`, `delete`, `update`, `move`"},
      {R"({"node_type":"n","description":"d"})", "missing field `kind`"},
      {R"({"kind":"insert","description":"d"})", "missing field `node_type`"},
      {R"({"kind":"insert","node_type":"n"})", "missing field `description`"},
      {R"({"kind":"insert","kind":"delete","node_type":"n","description":"d"})", "duplicate field `kind`"},
      {R"({"kind":"insert","node_type":"n","description":"d","anchor":{"position":"after","anchor_kind":"k"}})",
       "missing field `anchor_text`"},
      {R"({"kind":"insert","node_type":"n","description":"d","new_range":[1,4294967296]})", "invalid value"},
  };
  for (const auto& [text, message] : failures) {
    try {
      codec::from_json_text<AstEditOp>(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const codec::DecodeError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(message)) << e.what();
    }
  }
}

}  // namespace
}  // namespace vornelith::semantic_merge

#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/ts_match_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornelith::semantic_diff {
namespace {

using Scopes = std::vector<std::optional<std::string>>;

TEST(LineScopesTest, InnermostScopeOfEachLine) {
  struct Case {
    const char* language;
    std::string text;
    Scopes scopes;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      // No scope at all: one absent entry per line, the empty last line included.
      {"json", "{\n  \"a\": 1\n}\n", {none, none, none, none}},
      {"json", "", {none}},
      // A method inside a class: its lines carry its name, the class's other lines the class's.
      {"typescript", "class A {\n  m() {\n    return 1;\n  }\n  n = 2;\n}\n", {"A", "m", "m", "m", "A", "A", none}},
      // Siblings sharing a line: the later one wins it.
      {"typescript", "function f() {\n}function g() {\n}", {"f", "g", "g"}},
      // No name field: the first identifier-like direct child names the scope.
      {"rust", "impl Foo {\n  fn a() {}\n}\n", {"Foo", "Foo", "Foo", none}},
      // Neither: the scope sets nothing, and scopes inside it are still found (the root of a
      // Python file is a "module" without a name).
      {"rust", "impl<T> Vec<T> {\n  fn b() {}\n}", {none, none, none}},
      {"python", "x = 1\nclass C:\n    def f(self):\n        pass\n", {none, "C", "f", "f", none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = SyntaxTree::parse(c.language, c.text);
    ASSERT_TRUE(tree);
    ASSERT_FALSE(tree->has_error());
    EXPECT_EQ(compute_line_scopes(*tree, c.text), c.scopes);
    // Gathered during the match tree's conversion, which walks only part of the tree itself.
    LineScopes during(ts_tree_language(tree->get()), c.text);
    tree_sitter_to_match_tree(*tree, c.text, &during);
    EXPECT_EQ(during.take(), c.scopes);
  }
}

}  // namespace
}  // namespace vornelith::semantic_diff

/*
 * Checks the way from a path to a syntax tree: an extension picks a language id, the id picks a
 * tree-sitter grammar, and the grammar parses the text. The rows of the shared sample table go
 * through a lookup, an ABI check and a parse, and the tree must hold the expected node. Paths and
 * ids that match nothing give an empty result or a null pointer, not a default language.
 */
#include "semantic_diff/languages.hpp"
#include "semantic_diff/syntax_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar_samples.hpp"

namespace vornelith::semantic_diff {
namespace {

// The tree in tree-sitter's S-expression form, for failure messages.
std::string sexp(TSNode node) {
  // tree-sitter allocates this string and leaves it to the caller, so it is copied first and then
  // freed.
  char* text = ts_node_string(node);
  std::string copy(text);
  std::free(text);
  return copy;
}

// Keeps its own stack, so a deep tree does not use up the call stack. Children are visited last
// first, which makes no difference to a yes or no answer.
bool holds_kind(TSNode root, std::string_view kind) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    // Unnamed nodes are passed over, so a keyword token spelled like the kind does not count.
    // Comparing with a string_view compares characters, not pointers.
    if (ts_node_is_named(node) && ts_node_type(node) == kind) return true;
    for (uint32_t i = 0; i < ts_node_child_count(node); ++i) stack.push_back(ts_node_child(node, i));
  }
  return false;
}

TEST(Grammars, EachLoadsWithASupportedAbiAndParsesItsSample) {
  ASSERT_EQ(std::size(kGrammarSamples), 36u);
  for (const GrammarSample& c : kGrammarSamples) {
    SCOPED_TRACE(std::string(c.id));
    const TSLanguage* language = get_tree_sitter_language(c.id);
    // A failed ASSERT leaves the whole test, so the rows after a missing grammar are not tried.
    ASSERT_NE(language, nullptr);
    // Grammars are pinned at ABI 14 or 15; nix has only an ABI 13 release, which the runtime still loads.
    const uint32_t abi = ts_language_abi_version(language);
    if (c.id == "nix") {
      EXPECT_EQ(abi, 13u);
    } else {
      EXPECT_TRUE(abi == 14 || abi == 15) << "ABI " << abi;
    }
    // These are the limits of the runtime itself: one that raised the lower limit above 13 would
    // fail here for nix.
    EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));
    EXPECT_TRUE(grammar_version(c.id).has_value());

    std::optional<SyntaxTree> tree = SyntaxTree::parse(c.id, c.sample);
    ASSERT_TRUE(tree.has_value());
    EXPECT_FALSE(tree->has_error()) << sexp(tree->root());
    EXPECT_TRUE(holds_kind(tree->root(), c.expected_kind)) << "no " << c.expected_kind;
  }
}

TEST(SyntaxTree, ErrorTestSeesASyntaxErrorAndUnknownIdsGiveNoTree) {
  // The missing brace still yields a tree, because tree-sitter recovers from errors. Having a tree
  // therefore does not mean that the text was valid.
  std::optional<SyntaxTree> broken = SyntaxTree::parse("rust", "fn main() {\n");
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->has_error());

  // Empty text is not a failure: it gives a tree whose root ends at byte 0.
  std::optional<SyntaxTree> empty = SyntaxTree::parse("json", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ts_node_end_byte(empty->root()), 0u);

  EXPECT_FALSE(SyntaxTree::parse("txt", "x").has_value());
  EXPECT_FALSE(SyntaxTree::parse(nullptr, "x").has_value());
}

TEST(DetectLanguage, ExtensionOfTheLastComponentSelectsTheLanguage) {
  // Dots in directory names do not count, so dir.d/README has no language, and the leading dot of
  // .env starts a name, not an extension.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"src/main.rs", "rust"},
      {"lib/a.b.py", "python"},  // the last dot counts
      {"x.tsx", "tsx"},
      {"x.ts", "typescript"},
      {"script.t", "perl"},
      {"analysis.r", "r"},
      {"build.sc", "scala"},
      {"icon.svg", "xml"},
      {"main.tf", "hcl"},
      {"header.h", "c"},  // never C++
      {"include/x.hpp", "cpp"},
      {"src/", std::nullopt},
      {"dir/main.go/", "go"},  // a trailing separator is ignored
      {"Makefile", std::nullopt},
      {".env", std::nullopt},
      {"dir.d/README", std::nullopt},
      {"MAIN.RS", std::nullopt},  // case-sensitive
      {"x.Py", std::nullopt},
      {"notes.txt", std::nullopt},
      {"x.", std::nullopt},  // an empty extension
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"archive.markdown", "markdown"},  // 8 bytes: still looked up
      {"x.markdowns", std::nullopt},     // 9 bytes: too long
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(detect_language(path), expected) << path;
  }
}

TEST(Languages, LookupsTakeExactIdsOnly) {
  EXPECT_NE(get_tree_sitter_language("csharp"), nullptr);
  // A different case or an added underscore is enough to find nothing, and both lookups agree on
  // that.
  for (std::string_view id : {"c_sharp", "Rust", "", "txt"}) {
    EXPECT_EQ(get_tree_sitter_language(id), nullptr) << id;
    EXPECT_EQ(grammar_version(id), std::nullopt) << id;
  }
  // Exact strings, so a grammar update that changes one of these versions has to change its line
  // here.
  EXPECT_EQ(grammar_version("scala"), "0.26");
  EXPECT_EQ(grammar_version("dart"), "0.2");
  EXPECT_EQ(grammar_version("rust"), "0.24");
}

}  // namespace
}  // namespace vornelith::semantic_diff

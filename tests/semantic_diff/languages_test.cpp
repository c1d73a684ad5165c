#include "semantic_diff/languages.hpp"
#include "semantic_diff/syntax_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::semantic_diff {
namespace {

struct GrammarCase {
  std::string_view id;
  std::string_view sample;
  std::string_view expected_kind;  // a named node the sample must hold
};

const GrammarCase kGrammarCases[] = {
    {"bash", "greet() {\n  echo \"hi $1\"\n}\ngreet world\n", "function_definition"},
    {"c", "int main(void) { return 0; }\n", "function_definition"},
    {"cpp", "class A {\n public:\n  int x;\n};\n", "class_specifier"},
    {"csharp", "class A { void M() { } }\n", "method_declaration"},
    {"css", "a { color: red; }\n", "rule_set"},
    {"dart", "void main() {\n  print(1);\n}\n", "function_signature"},
    {"elixir", "defmodule A do\n  def f(x), do: x\nend\n", "do_block"},
    {"fsharp", "let f x = x + 1\n", "function_or_value_defn"},
    {"go", "package main\n\nfunc main() {}\n", "function_declaration"},
    {"haskell", "f :: Int -> Int\nf x = x\n", "signature"},
    {"hcl", "resource \"a\" \"b\" {\n  x = 1\n}\n", "block"},
    {"html", "<p>hi</p>\n", "element"},
    {"java", "class A { void m() {} }\n", "method_declaration"},
    {"javascript", "function f() { return 1; }\n", "function_declaration"},
    {"json", "{\"a\": [1, 2]}\n", "pair"},
    {"julia", "function f(x)\n  x + 1\nend\n", "function_definition"},
    {"kotlin", "fun main() {\n  println(1)\n}\n", "function_declaration"},
    {"lua", "local function f()\n  return 1\nend\n", "function_declaration"},
    {"markdown", "# Title\n\nSome text.\n", "atx_heading"},
    {"nix", "{ a = 1; }\n", "binding"},
    {"ocaml", "let f x = x + 1\n", "let_binding"},
    {"perl", "sub f { return 1; }\n", "subroutine_declaration_statement"},
    {"php", "<?php\nfunction f() { return 1; }\n", "function_definition"},
    {"python", "def f():\n    return 1\n", "function_definition"},
    {"r", "f <- function(x) x + 1\n", "function_definition"},
    {"ruby", "def f\n  1\nend\n", "method"},
    {"rust", "fn parse() {}\n", "function_item"},
    {"scala", "object A {\n  def f(x: Int): Int = x\n}\n", "function_definition"},
    {"solidity", "contract A {\n  function f() public {}\n}\n", "contract_declaration"},
    {"swift", "func f() -> Int { return 1 }\n", "function_declaration"},
    {"toml", "[a]\nb = 1\n", "table"},
    {"tsx", "const a = <div>hi</div>;\n", "jsx_element"},
    {"typescript", "interface A { x: number }\n", "interface_declaration"},
    {"xml", "<?xml version=\"1.0\"?>\n<a><b/></a>\n", "element"},
    {"yaml", "a: 1\nb: [1, 2]\n", "block_mapping_pair"},
    {"zig", "fn f() void {}\n", "function_declaration"},
};

// The tree in tree-sitter's S-expression form, for failure messages.
std::string sexp(TSNode node) {
  char* text = ts_node_string(node);
  std::string copy(text);
  std::free(text);
  return copy;
}

bool holds_kind(TSNode root, std::string_view kind) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_named(node) && ts_node_type(node) == kind) return true;
    for (uint32_t i = 0; i < ts_node_child_count(node); ++i) stack.push_back(ts_node_child(node, i));
  }
  return false;
}

TEST(Grammars, EachLoadsWithASupportedAbiAndParsesItsSample) {
  ASSERT_EQ(std::size(kGrammarCases), 36u);
  for (const GrammarCase& c : kGrammarCases) {
    SCOPED_TRACE(std::string(c.id));
    const TSLanguage* language = get_tree_sitter_language(c.id);
    ASSERT_NE(language, nullptr);
    // Grammars are pinned at ABI 14 or 15; nix has only an ABI 13 release, which the runtime still loads.
    const uint32_t abi = ts_language_abi_version(language);
    if (c.id == "nix") {
      EXPECT_EQ(abi, 13u);
    } else {
      EXPECT_TRUE(abi == 14 || abi == 15) << "ABI " << abi;
    }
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
  std::optional<SyntaxTree> broken = SyntaxTree::parse("rust", "fn main() {\n");
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->has_error());

  std::optional<SyntaxTree> empty = SyntaxTree::parse("json", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ts_node_end_byte(empty->root()), 0u);

  EXPECT_FALSE(SyntaxTree::parse("txt", "x").has_value());
  EXPECT_FALSE(SyntaxTree::parse(nullptr, "x").has_value());
}

TEST(DetectLanguage, ExtensionOfTheLastComponentSelectsTheLanguage) {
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
  for (std::string_view id : {"c_sharp", "Rust", "", "txt"}) {
    EXPECT_EQ(get_tree_sitter_language(id), nullptr) << id;
    EXPECT_EQ(grammar_version(id), std::nullopt) << id;
  }
  EXPECT_EQ(grammar_version("scala"), "0.26");
  EXPECT_EQ(grammar_version("dart"), "0.2");
  EXPECT_EQ(grammar_version("rust"), "0.24");
}

}  // namespace
}  // namespace vornelith::semantic_diff

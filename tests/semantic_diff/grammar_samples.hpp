/*
 * A compile-time table that pairs a language id with a small source text and a node kind its tree
 * has to contain. The grammar test looks up the id, parses the text and searches the tree for the
 * kind, which tells more than that the grammar loads. Being inline constexpr, the table can be
 * included in several translation units and remain one object.
 */
#pragma once
// One short text per grammar of the language table, each parsing without a syntax error.

#include <string_view>

namespace vornelith::semantic_diff {

struct GrammarSample {
  // Passed unchanged to the grammar, version and parse lookups, which take exact ids: csharp is
  // found, c_sharp is not.
  std::string_view id;
  // Must be complete source, since the test fails if the tree reports an error.
  std::string_view sample;
  std::string_view expected_kind;  // a named node the sample must hold
};

// The grammar test asserts 36 rows, so adding or dropping one means changing that number too. The
// kind may sit at any depth, as pair does inside the JSON object. Elixir is checked by do_block
// because its def and defmodule parse as calls.
inline constexpr GrammarSample kGrammarSamples[] = {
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

}  // namespace vornelith::semantic_diff

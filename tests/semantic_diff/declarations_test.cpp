/*
 * Checks how a changed line is tied to the declaration around it, by two separate routes. One
 * climbs the syntax tree from a byte position and gives the byte range of the nearest node that
 * counts as a declaration, or nothing when there is none. The other reads a name straight from the
 * text of one line, without a tree. Expected ranges are found by searching the sample, so a sample
 * can be edited without recounting bytes.
 */
#include "semantic_diff/declarations.hpp"

#include <string>

#include <gtest/gtest.h>

#include "semantic_diff_test_support.hpp"

namespace vornelith::semantic_diff {
namespace {

using Range = std::optional<std::pair<uint32_t, uint32_t>>;

// Uses the first occurrence of the piece, with an exclusive end, so the piece must be present and
// its first occurrence must be the one meant.
Range range_of(std::string_view text, std::string_view piece) {
  size_t at = text.find(piece);
  return std::make_pair(static_cast<uint32_t>(at), static_cast<uint32_t>(at + piece.size()));
}

TEST(EnclosingDeclaration, RustFunctionFromItsFirstLineAndFromInside) {
  std::string fn = "fn parse(x: u32) -> u32 {\n    x + 1\n}";
  std::string text = "use std::io;\n\n" + fn + "\n";
  Parsed p = parse_text("rust", text);
  uint32_t header = static_cast<uint32_t>(text.find("fn parse"));
  // The import and the blank line take 14 bytes, so the function starts at 14, and its 37 bytes
  // end it at 51, before the closing line feed.
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), header, text), range_of(text, fn));
  // This is the first space of the indentation, not the x, and it still leads to the function.
  uint32_t body = static_cast<uint32_t>(text.find("    x + 1"));
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), body, text), range_of(text, fn));
}

TEST(EnclosingDeclaration, AttributesAreSkippedOnTheWayUp) {
  std::string item = "#[derive(Debug,\n         Clone)]\nstruct Point { x: i32 }";
  std::string text = "mod geo {\n" + item + "\n}\n";
  Parsed p = parse_text("rust", text);
  // The second line of the derive attribute: the attribute item is no declaration, so the walk
  // goes on to the module around it.
  uint32_t inside_attr = static_cast<uint32_t>(text.find("         Clone"));
  auto got = enclosing_decl_byte_range(p.tree(), inside_attr, text);
  // The module ends at its closing brace, so the range is the whole text without the last line
  // feed.
  EXPECT_EQ(got, range_of(text, text.substr(0, text.size() - 1)));

  std::string top = "#[derive(Debug,\n   Clone)]\nstruct P;\n";
  Parsed q = parse_text("rust", top);
  // With no module around it, the same attribute has nothing to climb to: the struct below is a
  // sibling, not a parent.
  EXPECT_EQ(enclosing_decl_byte_range(q.tree(), static_cast<uint32_t>(top.find("   Clone")), top), std::nullopt);
}

TEST(EnclosingDeclaration, BlankLineStartsAtItsLineFeed) {
  std::string text = "fn a() {\n    let x = 1;\n   \n    x\n}\n";
  Parsed p = parse_text("rust", text);
  uint32_t blank = static_cast<uint32_t>(text.find("   \n"));
  // The blank line starts at byte 24 and its line feed is at 27, still inside the function, which
  // covers bytes 0 to 35.
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), blank, text), range_of(text, text.substr(0, text.size() - 1)));
  // Past the last item at top level: nothing encloses it.
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), static_cast<uint32_t>(text.size()), text), std::nullopt);
}

TEST(EnclosingDeclaration, ElixirDefinitionCallsButNotOrdinaryCalls) {
  std::string text = "defmodule Shop do\n  def total(items) do\n    Enum.sum(items)\n  end\nend\n";
  Parsed p = parse_text("elixir", text);
  uint32_t def_line = static_cast<uint32_t>(text.find("def total"));
  std::string def = "def total(items) do\n    Enum.sum(items)\n  end";
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), def_line, text), range_of(text, def));
  // Enum.sum(...) is a call too, but its first child is no definition word: the def encloses it.
  uint32_t call_line = static_cast<uint32_t>(text.find("Enum.sum"));
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), call_line, text), range_of(text, def));
  // At byte 0 the def has not begun yet, so the defmodule call is the nearest declaration.
  EXPECT_EQ(enclosing_decl_byte_range(p.tree(), 0, text), range_of(text, text.substr(0, text.size() - 1)));
}

TEST(DeclarationKinds, ListedSuffixedAndRejected) {
  struct Case {
    std::string_view kind;
    bool declaration;
  };
  // Whole kinds match exactly, so function counts and functions does not. Suffixes are not treated
  // alike: a bare _item counts, a bare _definition does not, and attribute_item is refused despite
  // its ending.
  const Case cases[] = {
      {"function_item", true},        {"decl", true},           {"data", true},
      {"const_item", true},           {"use_item", true},       {"_item", true},
      {"x_defn", true},               {"enum_declaration", true}, {"x_definition", true},
      {"_definition", false},         {"attribute_item", false}, {"inner_attribute_item", false},
      {"attribute", false},           {"annotation", false},    {"item", false},
      {"call", false},                {"identifier", false},    {"function", true},
      {"functions", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_declaration_kind(c.kind), c.declaration) << c.kind;
}

TEST(DeclarationName, KeywordsPrefixesAndIdentifierCharacters) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> name;
  };
  // The keyword must be followed by whitespace, which rules out function(x) and functional. Two
  // async words are passed over, but three give no name. A name may not begin with a digit, though
  // later characters may be digits or even a superscript two. def is not among the recognised
  // words.
  const Case cases[] = {
      {"  export default async function handler(req, res) {", "handler"},
      {"export class Widget extends Base {", "Widget"},
      {"const $store = createStore();", "$store"},
      {"let 9lives = 1;", std::nullopt},
      {"def parse(self):", std::nullopt},
      {"function(x) {", std::nullopt},
      {"async async function twice() {}", "twice"},
      {"async async async function thrice() {}", std::nullopt},
      {"var   spaced=1", "spaced"},
      {"const \u00e4rger2\u00b2x = 1", "\u00e4rger2\u00b2x"},
      {"const", std::nullopt},
      {"const ", std::nullopt},
      {"\u3000function wide() {}", "wide"},
      {"class _Private_1 {", "_Private_1"},
      {"export default class Main {", "Main"},
      {"functional = 1", std::nullopt},
      // Indentation of every kind before the word.
      {" \t\u00a0let x = 1", "x"},
      {"\t\v class A {", "A"},
      {"\t\tvar v", "v"},
      {"    return total;", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_decl_name(c.line), c.name) << c.line;
}

}  // namespace
}  // namespace vornelith::semantic_diff

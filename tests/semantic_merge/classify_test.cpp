#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "semantic_merge/ast_context.hpp"
#include "semantic_merge/classify.hpp"

namespace vornelith::semantic_merge {
namespace {

std::string block(const std::string& ours, const std::string& base, const std::string& theirs) {
  return "<<<<<<< ours\n" + ours + "||||||| original\n" + base + "=======\n" + theirs + ">>>>>>> theirs\n";
}

TEST(FindLineStartingWith, TestsAtTheStartThenOnlyAtLineStarts) {
  const std::string text = "abc\n=======\nx =======\n";
  EXPECT_EQ(find_line_starting_with(text, 0, "======="), 4u);
  EXPECT_EQ(find_line_starting_with(text, 4, "======="), 4u);
  EXPECT_EQ(find_line_starting_with(text, 5, "======="), std::nullopt);  // mid-line, and no later line starts so
  EXPECT_EQ(find_line_starting_with(text, 14, "======="), 14u);          // `from` itself is tested
  EXPECT_EQ(find_line_starting_with("=====", 0, "======="), std::nullopt);
}

TEST(TrimAndStrip, UseUnicodeWhiteSpace) {
  EXPECT_EQ(trim_whitespace("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(strip_whitespace("\ta\u2003b \u2028c\n"), "abc");
  EXPECT_EQ(trim_whitespace(" \n\t"), "");
  EXPECT_EQ(strip_whitespace("\xe2\x80"), "\xe2\x80");  // a cut character is kept as it is
}

struct Case {
  std::string what;
  std::string base_file;
  std::string ours, base, theirs;  // the block's sections
  ConflictClass conflict_class;
  std::string description;
  Resolution resolution;
};

TEST(ClassifyAndResolve, TextualRulesInOrder) {
  const std::string b = "  let total = a + b;\n";
  const std::vector<Case> cases = {
      {"both sides the same", "x\n" + b, "  let total = a - b;\n", b, "  let total = a - b;\n",
       ConflictClass::Identical, "both sides made the same edit", Resolution::applied("  let total = a - b;\n")},
      {"ours only added a trailing blank line", "x\n" + b, b + "\n", b, "  let total = a * b;\n",
       ConflictClass::DisjointSubtree, "only theirs changed; ours matches base",
       Resolution::applied("  let total = a * b;\n")},
      {"theirs only trimmed the indentation", "x\n" + b, "  let total = a * b;\n", b, "let total = a + b;\n",
       ConflictClass::DisjointSubtree, "only ours changed; theirs matches base",
       Resolution::applied("  let total = a * b;\n")},
      {"ours re-indented inside, theirs changed logic", "x\n" + b, "  let  total =  a + b;\n", b,
       "  let total = a * b;\n", ConflictClass::ReformatPlusEdit, "ours reformatted; theirs has logic change",
       Resolution::applied("  let total = a * b;\n")},
      {"theirs re-indented inside, ours changed logic", "x\n" + b, "  let total = a * b;\n", b,
       "  let total=a+b;\n", ConflictClass::ReformatPlusEdit, "theirs reformatted; ours has logic change",
       Resolution::applied("  let total = a * b;\n")},
      {"both only re-indented, differently", "x\n" + b, "  let  total = a + b;\n", b, "  let total =  a + b;\n",
       ConflictClass::OverlapModified, "both sides modified the same region differently", Resolution::manual()},
      {"both added at an empty base", "x\n", "ours();\n", "", "theirs();\n", ConflictClass::OverlapAdditive,
       "both sides added different content at the same location", Resolution::suggested("ours();\ntheirs();\n")},
      {"both changed", "x\n" + b, "  let total = a * b;\n", b, "  let total = a / b;\n",
       ConflictClass::OverlapModified, "both sides modified the same region differently", Resolution::manual()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string conflicted = "head\n" + block(c.ours, c.base, c.theirs) + "tail\n";
    ThreeWayMerge m = classify_and_resolve("notes.txt", std::nullopt, c.base_file, "", "", conflicted);
    ASSERT_EQ(m.hunks.size(), 1u);
    const MergeHunk& h = m.hunks[0];
    EXPECT_EQ(h.conflict_class, c.conflict_class);
    EXPECT_EQ(h.description, c.description);
    EXPECT_EQ(h.resolution, c.resolution);
    EXPECT_EQ(h.ours_text, c.ours);
    EXPECT_EQ(h.base_text, c.base);
    EXPECT_EQ(h.theirs_text, c.theirs);
    EXPECT_EQ(m.engine, MergeEngine::TextFallback);
    bool applied = c.resolution.kind == ResolutionKind::Applied;
    EXPECT_EQ(m.clean, applied);
    EXPECT_EQ(m.merged_text, "head\n" + (applied ? *c.resolution.text : block(c.ours, c.base, c.theirs)) + "tail\n");
    EXPECT_EQ(h.merged_line_start, 2u);
  }
}

// A change of white space alone gives way to the other side's change only where white space is
// layout. Each case is one block between a head and a tail, the three whole files built around
// its sections, so that the base parses as the file it is.
struct WhitespaceCase {
  std::string what;
  std::string path;
  std::string head, tail;
  std::string ours, base, theirs;  // the block's sections
  // Empty when the change must not be given up: the block goes on to the later rules and stays.
  std::optional<std::string> applied;
};

TEST(ClassifyAndResolve, WhiteSpaceThatIsSyntaxCountsAsAChange) {
  const std::vector<WhitespaceCase> cases = {
      // Indentation where layout is syntax.
      {"python: ours moves a statement out of the if by its indentation", "app.py", "def f(x):\n    if x:\n",
       "    return x\n", "    y = 2\n", "        y = 2\n", "        y = 3\n", std::nullopt},
      {"python: theirs re-indents the second line of the block", "app.py", "def f(x):\n    if x:\n",
       "    return x\n", "        a = 5\n        b = 2\n", "        a = 1\n        b = 2\n",
       "        a = 1\n    b = 2\n", std::nullopt},
      {"python: ours only re-indents, theirs only adds trailing blanks", "app.py", "def f(x):\n    if x:\n",
       "    return x\n", "    y = 2\n", "        y = 2\n", "        y = 2  \n\n", "    y = 2\n"},
      {"yaml: ours nests the key under another", "ci.yml", "build:\n  image: x\n", "test: 1\n",
       "  cache: true\n", "cache: true\n", "cache: false\n", std::nullopt},
      {"haskell: ours turns the statement into an argument of the one before", "Main.hs",
       "main :: IO ()\nmain = do\n  print 1\n", "  print 9\n", "    print 2\n", "  print 2\n", "  print 3\n",
       std::nullopt},
      {"fsharp: ours moves the call into the branch", "app.fs", "let g c =\n    if c then\n        a ()\n",
       "    d ()\n", "        b ()\n", "    b ()\n", "    c ()\n", std::nullopt},
      {"markdown: ours makes the paragraph a code block", "README.md", "# Title\n\n", "\nEnd.\n",
       "    run it\n", "run it\n", "run it now\n", std::nullopt},
      {"python: ours joins two lines", "app.py", "def f(x):\n", "    return x\n", "    a = 1 b = 2\n",
       "    a = 1\n    b = 2\n", "    a = 1\n    b = 3\n", std::nullopt},
      // White space inside literals.
      {"typescript: ours doubles a space inside a string", "app.ts", "export function f() {\n", "}\n",
       "  log(\"a  b\", 1);\n", "  log(\"a b\", 1);\n", "  log(\"a b\", 2);\n", std::nullopt},
      {"typescript: theirs adds a space inside a template's text", "app.ts", "export function f(x) {\n", "}\n",
       "  log(`n ${x}`, 2);\n", "  log(`n ${x}`, 1);\n", "  log(`n  ${x}`, 1);\n", std::nullopt},
      {"json: ours adds a space inside a value", "data.json", "{\n", "  \"z\": 0\n}\n",
       "  \"name\": \"John  Smith\",\n", "  \"name\": \"John Smith\",\n", "  \"name\": \"John Smith\", \"a\": 1,\n",
       std::nullopt},
      {"c: ours makes the character literal a tab", "main.c", "int f(void) {\n", "}\n", "  g('\t', 1);\n",
       "  g(' ', 1);\n", "  g(' ', 2);\n", std::nullopt},
      {"python: ours re-indents a line inside a docstring", "app.py", "def f():\n    \"\"\"Doc.\n",
       "    \"\"\"\n    return 1\n", "      item\n", "    item\n", "    item two\n", std::nullopt},
      {"typescript: ours re-indents a line inside a multi-line template", "app.ts",
       "export const page = `<ul>\n", "</ul>`;\n", "    <li>a</li>\n", "  <li>a</li>\n", "  <li>b</li>\n",
       std::nullopt},
      // White space that stays layout: today's outcome.
      {"typescript: ours re-indents", "app.ts", "export function f() {\n", "}\n", "log(1);\n", "  log(1);\n",
       "  log(2);\n", "  log(2);\n"},
      {"typescript: ours re-spaces inside the line and around a template's code", "app.ts",
       "export function f(x) {\n", "}\n", "  log( `n ${ x }` , 1 );\n", "  log(`n ${x}`, 1);\n",
       "  log(`n ${x}`, 2);\n", "  log(`n ${x}`, 2);\n"},
      {"c: ours re-indents and re-spaces between joined strings", "main.c", "int f(void) {\n", "}\n",
       "    g(\"a\"   \"b\", 1);\n", "  g(\"a\" \"b\", 1);\n", "  g(\"a\" \"b\", 2);\n",
       "  g(\"a\" \"b\", 2);\n"},
      {"python: ours re-spaces inside the line and in an f-string's code", "app.py", "def f(x):\n",
       "    return x\n", "    y = f\"{ x }\"+ g( 1 )\n", "    y = f\"{x}\" + g(1)\n", "    y = f\"{x}\" + g(2)\n",
       "    y = f\"{x}\" + g(2)\n"},
      {"python: ours only added a trailing blank line", "app.py", "def f(x):\n", "    return x\n",
       "    y = 2\n\n", "    y = 2\n", "    y = 3\n", "    y = 3\n"},
      {"yaml: theirs re-spaces after the colon, ours changes the value", "ci.yml", "build:\n", "test: 1\n",
       "  cache: false\n", "  cache: true\n", "  cache:   true\n", "  cache: false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = c.head + c.base + c.tail;
    std::string ours = c.head + c.ours + c.tail;
    std::string theirs = c.head + c.theirs + c.tail;
    std::string conflicted = c.head + block(c.ours, c.base, c.theirs) + c.tail;
    ThreeWayMerge m = classify_and_resolve(c.path, language_of_path(c.path), base, ours, theirs, conflicted);
    ASSERT_EQ(m.hunks.size(), 1u);
    const MergeHunk& h = m.hunks[0];
    if (c.applied) {
      EXPECT_EQ(h.resolution, Resolution::applied(*c.applied)) << h.description;
      EXPECT_EQ(m.merged_text, c.head + *c.applied + c.tail);
      EXPECT_TRUE(m.clean);
    } else {
      EXPECT_NE(h.conflict_class, ConflictClass::DisjointSubtree) << h.description;
      EXPECT_NE(h.conflict_class, ConflictClass::ReformatPlusEdit) << h.description;
      EXPECT_NE(h.resolution.kind, ResolutionKind::Applied) << h.description;
      EXPECT_EQ(m.merged_text, conflicted);
      EXPECT_FALSE(m.clean);
    }
  }
}

TEST(ClassifyAndResolve, LineNumbersOfHunksInTheMergedText) {
  // The first block is resolved to nothing (theirs deleted, ours only touched white space), the
  // second stays with its six lines.
  std::string conflicted = "a\n" + block("x \n", "x\n", "") + "b\n" + block("1\n", "0\n", "2\n") + "c\n";
  ThreeWayMerge m = classify_and_resolve("notes.txt", std::nullopt, "a\nx\nb\n0\nc\n", "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 2u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::DisjointSubtree);
  EXPECT_EQ(m.hunks[0].resolution, Resolution::applied(""));
  EXPECT_EQ(m.hunks[0].merged_line_start, 2u);
  EXPECT_EQ(m.hunks[0].merged_line_end, 2u);
  EXPECT_EQ(m.hunks[1].merged_line_start, 3u);
  EXPECT_EQ(m.hunks[1].merged_line_end, 9u);
  EXPECT_EQ(m.merged_text, "a\nb\n" + block("1\n", "0\n", "2\n") + "c\n");
  EXPECT_FALSE(m.clean);
}

TEST(ClassifyAndResolve, NodeKindWithoutGrammarComesFromTheBraces) {
  const std::string long_head =
      "impl Very { fn long_name_that_goes_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on(x: i32)";
  std::string base = "fn outer() {\n  if ok { skip(); }\n  let v = 1;\n}\n" + long_head + " {\n  let w = 2;\n}\n";
  std::string conflicted = block("  let v = 2;\n", "  let v = 1;\n", "  let v = 3;\n") +
                           block("  let w = 3;\n", "  let w = 2;\n", "  let w = 4;\n");
  ThreeWayMerge m = classify_and_resolve("code.unknown", std::nullopt, base, "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 2u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::OverlapModified);
  EXPECT_EQ(m.hunks[0].node_kind, "fn outer()");
  // Cut after 80 characters.
  EXPECT_EQ(m.hunks[1].node_kind, long_head.substr(0, 80));
  // An empty base section has no node kind.
  ThreeWayMerge added = classify_and_resolve("x", std::nullopt, "{\n}\n", "", "", block("a\n", "", "b\n"));
  EXPECT_EQ(added.hunks.at(0).node_kind, std::nullopt);
}

TEST(ClassifyAndResolve, AContentLineStartingWithTheSeparatorIsTakenAsIt) {
  // The base holds a line "======= heading"; the first separator-like line ends the base section.
  std::string conflicted = "<<<<<<< ours\nours\n||||||| original\nbase\n======= heading\nmore\n=======\ntheirs\n"
                           ">>>>>>> theirs\n";
  ThreeWayMerge m = classify_and_resolve("x", std::nullopt, "base\n======= heading\nmore\n", "", "", conflicted);
  ASSERT_EQ(m.hunks.size(), 1u);
  EXPECT_EQ(m.hunks[0].base_text, "base\n");
  EXPECT_EQ(m.hunks[0].theirs_text, "more\n=======\ntheirs\n");
}

TEST(ClassifyAndResolve, AnUnfinishedBlockIsCopiedUnchanged) {
  std::string conflicted = "a\n<<<<<<< ours\nx\n||||||| original\ny\n";
  ThreeWayMerge m = classify_and_resolve("x", std::nullopt, "a\ny\n", "", "", conflicted);
  EXPECT_TRUE(m.hunks.empty());
  EXPECT_EQ(m.merged_text, conflicted);
  EXPECT_TRUE(m.clean);
}

TEST(OneSided, TakesTheChangedSideAsOneHunk) {
  ThreeWayMerge m = one_sided("notes.txt", std::nullopt, "a\n", "a\n", "a\nb", true);
  EXPECT_EQ(m.merged_text, "a\nb");
  ASSERT_EQ(m.hunks.size(), 1u);
  EXPECT_EQ(m.hunks[0].conflict_class, ConflictClass::DisjointSubtree);
  EXPECT_EQ(m.hunks[0].description, "only theirs changed; ours matches base");
  EXPECT_EQ(m.hunks[0].resolution, Resolution::applied("a\nb"));
  EXPECT_EQ(m.hunks[0].merged_line_start, 1u);
  EXPECT_EQ(m.hunks[0].merged_line_end, 2u);
  EXPECT_EQ(m.hunks[0].node_kind, std::nullopt);
  EXPECT_EQ(m.engine, MergeEngine::TextFallback);
  EXPECT_TRUE(m.clean);
}

}  // namespace
}  // namespace vornelith::semantic_merge

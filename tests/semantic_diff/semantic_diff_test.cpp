/*
 * Runs compute_semantic_diff on small texts and checks which path produced the result and what it
 * reports about the choice. Paths with no supported language and texts that fail to parse are
 * expected to end in the token diff, told apart by fallback_reason and by whether a warning was
 * logged. compute_token_diff is the yardstick for a fallback result and for the rows of a file
 * whose texts were left out for size.
 */
#include "semantic_diff/semantic_diff.hpp"

#include <string>

#include <gtest/gtest.h>

#include "semantic_diff/token_diff.hpp"
#include "support/log_capture.hpp"

namespace vornelith::semantic_diff {
namespace {

TEST(SemanticDiffEntry, UnsupportedLanguagesFallBackToTokens) {
  struct Case {
    std::string_view path;
    std::string_view reason;
  };
  // The reason carries what follows the last dot of the file name, case kept. A dot in a directory
  // or at the start of the name gives no extension, so "dir.d/README" and "config/.env" yield
  // (none), while the trailing dot of "x." yields an empty extension.
  const Case cases[] = {
      {"notes/todo.txt", "unsupported_lang:txt"},
      {"Makefile", "unsupported_lang:(none)"},
      {"config/.env", "unsupported_lang:(none)"},
      {"dir.d/README", "unsupported_lang:(none)"},
      {"src/MAIN.RS", "unsupported_lang:RS"},
      {"odd/x.", "unsupported_lang:"},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    SemanticFileDiff d = compute_semantic_diff(c.path, "a\nb\n", "a\nc\n");
    EXPECT_EQ(d.diff_mode, DiffMode::kToken) << c.path;
    EXPECT_EQ(d.fallback_reason, std::string(c.reason)) << c.path;
    EXPECT_EQ(d.path, c.path);
    EXPECT_TRUE(logs.lines().empty()) << c.path;
  }
}

TEST(SemanticDiffEntry, SyntaxErrorFallsBackWithOneWarning) {
  testing::LogCapture logs;
  SemanticFileDiff d = compute_semantic_diff("src/lib.rs", "fn a() {}\n", "fn a() {\n");
  EXPECT_EQ(d.diff_mode, DiffMode::kToken);
  EXPECT_EQ(d.fallback_reason, "ast_failed:rust");
  // Comparing whole records proves that the fallback differs from a plain token diff in its reason
  // alone.
  EXPECT_EQ(d, [] {
    SemanticFileDiff t = compute_token_diff("src/lib.rs", "fn a() {}\n", "fn a() {\n");
    t.fallback_reason = "ast_failed:rust";
    return t;
  }());
  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines())
    if (line.find("warn") != std::string::npos) warnings.push_back(line);
  // Stops here on a wrong count, since warnings[0] is read next.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("compute_semantic_diff: AST path failed for src/lib.rs (lang=rust); falling back to "
                             "token diff"),
            std::string::npos);
}

TEST(SemanticDiffEntry, SupportedLanguageIsSemanticWithoutReason) {
  SemanticFileDiff d = compute_semantic_diff("app.py", "x = 1\n", "x = 2\n");
  EXPECT_EQ(d.diff_mode, DiffMode::kSemantic);
  EXPECT_FALSE(d.fallback_reason);
  EXPECT_EQ(codec::to_json_text(d).find("fallback_reason"), std::string::npos);
  EXPECT_EQ(d.old_content, "x = 1\n");
  EXPECT_FALSE(d.content_truncated);
}

TEST(SemanticDiffEntry, ContentLimitEmptiesBothTextsAndKeepsTheRest) {
  // Lines of 64 bytes; one extra byte puts the old text over the limit.
  std::string line(63, 'a');
  line += '\n';
  // 64 divides 524,288 evenly (8,192 lines), so the loop stops exactly on the limit instead of
  // past it.
  std::string at_limit;
  while (at_limit.size() < kContentLimit) at_limit += line;
  ASSERT_EQ(at_limit.size(), 524'288u);
  std::string over = at_limit + "b";

  // The limit is inclusive: a text of exactly that size is kept.
  SemanticFileDiff kept = compute_semantic_diff("big.txt", at_limit, at_limit);
  EXPECT_FALSE(kept.content_truncated);
  EXPECT_EQ(kept.old_content.size(), 524'288u);
  EXPECT_EQ(kept.new_content.size(), 524'288u);

  SemanticFileDiff cut = compute_semantic_diff("big.txt", over, "short text");
  EXPECT_TRUE(cut.content_truncated);
  EXPECT_TRUE(cut.old_content.empty());
  EXPECT_TRUE(cut.new_content.empty());
  SemanticFileDiff whole = compute_token_diff("big.txt", over, "short text");
  EXPECT_EQ(cut.aligned_lines, whole.aligned_lines);
  EXPECT_EQ(cut.additions, whole.additions);
  EXPECT_EQ(cut.deletions, whole.deletions);

  // The new side alone over the limit, on the syntax-tree path.
  std::string code = "x = 1\n";
  // The assignment, quotes and line feed add 7 bytes to the limit, and a single string literal
  // keeps the text valid Python.
  std::string big_code = "x = \"" + std::string(kContentLimit, 'a') + "\"\n";
  SemanticFileDiff semantic = compute_semantic_diff("a.py", code, big_code);
  EXPECT_EQ(semantic.diff_mode, DiffMode::kSemantic);
  EXPECT_TRUE(semantic.content_truncated);
  EXPECT_TRUE(semantic.old_content.empty());
  EXPECT_FALSE(semantic.aligned_lines.empty());
}

}  // namespace
}  // namespace vornelith::semantic_diff

// The diff's stage budgets: past one the diff falls back to what it already does on a file it
// cannot parse, with a true script; within them the result is the one an unlimited diff gives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rows_check.hpp"
#include "semantic_diff/budget.hpp"
#include "semantic_diff/inline_changes.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/sequence_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_lines.hpp"
#include "semantic_diff/token_diff.hpp"

namespace vornelith::semantic_diff {
namespace {

using std::chrono::milliseconds;

std::string functions(int count, bool reversed, int changed = -1) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const int k = reversed ? count - 1 - i : i;
    const std::string n = std::to_string(k);
    out += "function f" + n + "(a: number): number {\n  const b = a * " + (k == changed ? "7" : n) +
           ";\n  return b + 1;\n}\n";
  }
  return out;
}

// The rows hold each line of both texts once, in order; a token diff's context row pairs equal
// lines.
void expect_true_rows(const SemanticFileDiff& d, const std::string& old_text, const std::string& new_text) {
  expect_rows_cover_both_texts(d.aligned_lines, split_content_lines(old_text).size(),
                               split_content_lines(new_text).size());
  if (d.diff_mode != DiffMode::kToken) return;
  for (const AlignedLinePair& row : d.aligned_lines) {
    if (row.kind == RowKind::kContext) {
      ASSERT_TRUE(row.old_line && row.new_line);
      EXPECT_EQ(row.old_line->content, row.new_line->content);
    }
  }
}

TEST(DiffBudget, SpentBudgetsFallBackToTheTokenDiffAndThenToReplacedLines) {
  const std::string old_text = functions(40, false, 3);
  const std::string new_text = functions(40, true);
  struct Case {
    const char* name;
    DiffBudgets budgets;
    DiffMode mode;
    std::optional<std::string> reason;
    bool minimal;  // a token diff's rows and counts are the unlimited ones
  };
  const Case cases[] = {
      {"syntax trees spent", {milliseconds(0), std::nullopt}, DiffMode::kToken, "ast_failed:typescript", true},
      {"both spent", {milliseconds(0), milliseconds(0)}, DiffMode::kToken, "ast_failed:typescript", false},
      {"token diff spent alone", {std::nullopt, milliseconds(0)}, DiffMode::kSemantic, std::nullopt, false},
  };
  const SemanticFileDiff tokens = compute_token_diff("src/f.ts", old_text, new_text);
  const SemanticFileDiff unlimited = compute_semantic_diff("src/f.ts", old_text, new_text, DiffBudgets::unlimited());
  ASSERT_EQ(unlimited.diff_mode, DiffMode::kSemantic);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SemanticFileDiff d = compute_semantic_diff("src/f.ts", old_text, new_text, c.budgets);
    EXPECT_EQ(d.diff_mode, c.mode);
    EXPECT_EQ(d.fallback_reason, c.reason);
    EXPECT_EQ(d.old_content, old_text);
    EXPECT_EQ(d.new_content, new_text);
    expect_true_rows(d, old_text, new_text);
    if (c.mode == DiffMode::kSemantic) {
      // The syntax trees had no limit and the token diff did not run.
      EXPECT_EQ(d, unlimited);
    } else if (c.minimal) {
      EXPECT_EQ(d.aligned_lines, tokens.aligned_lines);
      EXPECT_EQ(d.additions, tokens.additions);
      EXPECT_EQ(d.deletions, tokens.deletions);
    } else {
      // Given up at once: all but the common first and last lines replaced.
      EXPECT_GT(d.deletions, tokens.deletions);
      EXPECT_GE(d.deletions + 4, split_content_lines(old_text).size());
      EXPECT_GE(d.additions + 4, split_content_lines(new_text).size());
    }
  }
}

TEST(DiffBudget, WithinTheStandardBudgetsTheDiffIsTheUnlimitedOne) {
  const std::string old_text = functions(60, false);
  std::string new_text = functions(60, false, 17);
  new_text.insert(new_text.find("function f30"), "export const added = 1;\n");
  const struct {
    const char* path;
    DiffMode mode;
  } cases[] = {{"src/f.ts", DiffMode::kSemantic}, {"notes/f.txt", DiffMode::kToken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const SemanticFileDiff standard = compute_semantic_diff(c.path, old_text, new_text);
    const SemanticFileDiff unlimited = compute_semantic_diff(c.path, old_text, new_text, DiffBudgets::unlimited());
    EXPECT_EQ(standard.diff_mode, c.mode);
    EXPECT_EQ(standard, unlimited);
  }
}

TEST(DiffBudget, AParseStopsAtItsDeadline) {
  const TSLanguage* grammar = get_tree_sitter_language("typescript");
  const std::string text = functions(2'000, false);
  EXPECT_FALSE(SyntaxTree::parse(grammar, text, BudgetClock::now()));
  auto limited = SyntaxTree::parse(grammar, text, BudgetClock::now() + std::chrono::hours(1));
  auto unlimited = SyntaxTree::parse(grammar, text);
  ASSERT_TRUE(limited && unlimited);
  char* a = ts_node_string(limited->root());
  char* b = ts_node_string(unlimited->root());
  EXPECT_STREQ(a, b);
  free(a);
  free(b);
}

// A sequence diff under a spent budget reports what it has left as one replacement; a thread
// without a budget is not limited, and the budget ends with its scope.
TEST(DiffBudget, SequenceDiffsGiveUpOnlyUnderASpentBudget) {
  std::vector<int> old_items, new_items;
  for (int i = 0; i < 300; ++i) old_items.push_back(i);
  for (int i = 300; i-- > 0;) new_items.push_back(i);
  const auto unlimited = myers_diff(old_items, new_items);
  ASSERT_GT(unlimited.size(), 1u);
  {
    Budget spent(milliseconds(0));
    ScopedBudget scope(spent);
    EXPECT_EQ(myers_diff(old_items, new_items), (std::vector<DiffRun>{{DiffTag::kReplace, 0, 300, 0, 300}}));
    // Common ends are kept before the budget is asked.
    std::vector<int> longer = old_items;
    longer.push_back(7);
    EXPECT_EQ(myers_diff(old_items, longer), (std::vector<DiffRun>{{DiffTag::kEqual, 0, 300, 0, 300},
                                                                   {DiffTag::kInsert, 300, 300, 300, 301}}));
  }
  EXPECT_EQ(myers_diff(old_items, new_items), unlimited);
}

// A pair of long lines is not cut into words past a spent budget: each body shows changed whole,
// the indentation still left out; short lines are diffed as ever, and no budget limits nothing.
TEST(DiffBudget, LongLinesPastTheBudgetShowTheirBodiesChangedWhole) {
  std::string old_line = "  ", new_line = "\t";
  for (int k = 0; k < 8'000; ++k) {
    old_line += "v" + std::to_string(k) + " = " + std::to_string(k) + "; ";
    new_line += "v" + std::to_string(k) + " = " + std::to_string(k % 7 == 0 ? k + 1 : k) + "; ";
  }
  ASSERT_GE(old_line.size() + new_line.size(), 64u * 1024);
  const auto unlimited = compute_word_inline_changes(old_line, new_line);
  ASSERT_GT(unlimited.size(), 2u);
  const auto short_unlimited = compute_word_inline_changes("  a b c", "  a x c");
  {
    Budget spent(milliseconds(0));
    ScopedBudget scope(spent);
    EXPECT_EQ(compute_word_inline_changes(old_line, new_line),
              (std::vector<InlineChange>{{2, static_cast<uint32_t>(old_line.size()), Side::kOld},
                                         {1, static_cast<uint32_t>(new_line.size()), Side::kNew}}));
    EXPECT_TRUE(compute_word_inline_changes(old_line, "    " + old_line.substr(2)).empty());
    EXPECT_EQ(compute_word_inline_changes("  a b c", "  a x c"), short_unlimited);
  }
  EXPECT_EQ(compute_word_inline_changes(old_line, new_line), unlimited);
}

}  // namespace
}  // namespace vornelith::semantic_diff

#include "semantic_diff/semantic_diff.hpp"

#include <string>

#include "common/log.hpp"
#include "semantic_diff/ast_diff.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/token_diff.hpp"

namespace vornelith::semantic_diff {

namespace {

SemanticFileDiff token_diff_within(std::string_view path, std::string_view old_text, std::string_view new_text,
                                   const DiffBudgets& budgets) {
  Budget budget = Budget::of(budgets.token_diff);
  ScopedBudget scope(budget);
  SemanticFileDiff diff = compute_token_diff(path, old_text, new_text);
  if (budget.deadline() && BudgetClock::now() >= *budget.deadline()) {
    log::get("vornelith::semantic_diff")
        ->warn("compute_semantic_diff: token diff of {} outlasted its budget; the rest shown as replaced", path);
  }
  return diff;
}

}  // namespace

SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  return compute_semantic_diff(path, old_text, new_text, DiffBudgets::standard());
}

SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                       const DiffBudgets& budgets) {
  SemanticFileDiff diff;
  if (std::optional<std::string_view> language = detect_language(path)) {
    if (std::optional<SemanticFileDiff> ast = try_ast_diff(path, old_text, new_text, *language, budgets.syntax_trees)) {
      diff = std::move(*ast);
    } else {
      log::get("vornelith::semantic_diff")
          ->warn("compute_semantic_diff: AST path failed for {} (lang={}); falling back to token diff", path, *language);
      diff = token_diff_within(path, old_text, new_text, budgets);
      diff.fallback_reason = "ast_failed:" + std::string(*language);
    }
  } else {
    std::optional<std::string_view> extension = extension_of(path);
    diff = token_diff_within(path, old_text, new_text, budgets);
    diff.fallback_reason = "unsupported_lang:" + std::string(extension ? *extension : "(none)");
  }
  if (diff.old_content.size() > kContentLimit || diff.new_content.size() > kContentLimit) {
    diff.old_content.clear();
    diff.new_content.clear();
    diff.content_truncated = true;
  }
  return diff;
}

}  // namespace vornelith::semantic_diff

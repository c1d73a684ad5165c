/*
 * Holds one budget pointer per thread: a scope swaps its own in and puts the former back, so
 * nested scopes must end in reverse order of creation.
 */
#include "semantic_diff/budget.hpp"

namespace vornelith::semantic_diff {

namespace {
thread_local Budget* t_budget = nullptr;
}

ScopedBudget::ScopedBudget(Budget& budget) noexcept : previous_(t_budget) { t_budget = &budget; }

ScopedBudget::~ScopedBudget() { t_budget = previous_; }

bool budget_spent() noexcept { return t_budget != nullptr && t_budget->spent(); }

bool budget_spent_now() noexcept { return t_budget != nullptr && t_budget->spent_now(); }

void check_budget() {
  if (budget_spent()) throw BudgetSpent();
}

}  // namespace vornelith::semantic_diff

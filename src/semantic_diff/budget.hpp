#pragma once
// Time budgets of the diff's stages, so that no input (ten thousand identical lines, one huge
// line, a minified bundle, functions in reverse order) keeps the interface waiting on a diff: past
// its deadline a stage gives up and the diff falls back as it does on a file it cannot parse (the
// syntax trees to the token diff, a sequence diff to one replacement of what is left). An input
// that the stages finish within their budgets gets exactly the diff it would get without them.
//
// A stage installs its budget for the calling thread (ScopedBudget); the loops that can grow past
// linear time ask budget_spent() or check_budget() as they go.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

namespace vornelith::semantic_diff {

using BudgetClock = std::chrono::steady_clock;

// The deadline of one stage; default-constructed: none.
class Budget {
 public:
  Budget() = default;
  explicit Budget(std::chrono::milliseconds length) : deadline_(BudgetClock::now() + length) {}
  explicit Budget(std::optional<BudgetClock::time_point> deadline) : deadline_(deadline) {}
  // `length` from now, or none.
  static Budget of(std::optional<std::chrono::milliseconds> length) {
    return length ? Budget(*length) : Budget();
  }

  // True once the deadline has passed, and from then on; the clock is read on every 16th call
  // only, so that inner loops may ask.
  bool spent() noexcept {
    if (spent_) return true;
    if (!deadline_ || (++calls_ & 15u) != 0) return false;
    spent_ = BudgetClock::now() >= *deadline_;
    return spent_;
  }
  // The same with the clock read now, for a check between long steps.
  bool spent_now() noexcept {
    if (!spent_ && deadline_) spent_ = BudgetClock::now() >= *deadline_;
    return spent_;
  }
  const std::optional<BudgetClock::time_point>& deadline() const noexcept { return deadline_; }

 private:
  std::optional<BudgetClock::time_point> deadline_;
  uint32_t calls_ = 0;
  bool spent_ = false;
};

// The budgets of one diff's stages, each counted from the stage's start. The syntax trees (both
// parses, which run side by side, their conversion, the matching, the edit script and the rows)
// get one budget; the token diff (its line diffs and each row's word diff) the other, so the whole
// diff answers within about their sum.
struct DiffBudgets {
  std::optional<std::chrono::milliseconds> syntax_trees;
  std::optional<std::chrono::milliseconds> token_diff;

  // What the interface relies on: the diff of any input within a second. A sanitizer build runs
  // many times slower, so its budgets grow alike and its tests see the same diffs.
#ifdef VORNELITH_SANITIZED_BUILD
  static constexpr int kSlowdown = 10;
#else
  static constexpr int kSlowdown = 1;
#endif
  static DiffBudgets standard() {
    return {std::chrono::milliseconds(350 * kSlowdown), std::chrono::milliseconds(200 * kSlowdown)};
  }
  static DiffBudgets unlimited() { return {}; }
};

// Thrown by check_budget() once the thread's budget is spent; the stage's entry catches it.
struct BudgetSpent : std::exception {
  const char* what() const noexcept override { return "diff stage budget spent"; }
};

// Makes `budget` the calling thread's for the scope; the previous one (or none) comes back after.
class ScopedBudget {
 public:
  explicit ScopedBudget(Budget& budget) noexcept;
  ~ScopedBudget();
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;

 private:
  Budget* previous_;
};

// The thread's budget is spent; false when the thread has none.
bool budget_spent() noexcept;
// The same with the clock read now (budget_spent() reads it on every 16th call only).
bool budget_spent_now() noexcept;
// Throws BudgetSpent when the thread's budget is spent.
void check_budget();

}  // namespace vornelith::semantic_diff

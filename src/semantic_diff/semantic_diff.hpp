#pragma once
// The one entry of the syntax-aware diff: a path and two texts in, a SemanticFileDiff out. A file
// whose language has a grammar is diffed on its syntax trees; any other file, or one whose trees
// cannot be diffed, by the token fallback, with the reason in the record. Never fails.

#include <cstddef>
#include <string_view>

#include "semantic_diff/budget.hpp"
#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// Longest text, per side, that a record keeps; a longer one empties both contents.
inline constexpr size_t kContentLimit = 524'288;

// Under DiffBudgets::standard(): syntax trees that take longer fall back to the token diff as a
// file that does not parse does ("ast_failed:<language>"), and a token diff that takes longer
// reports what it has not diffed yet as replaced lines.
SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text);
SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                       const DiffBudgets& budgets);

}  // namespace vornelith::semantic_diff

#pragma once
// The syntax-tree path of the semantic diff: both texts parsed, converted to match trees, matched
// (with two passes of our own that free doubtful leaf pairs and pair identical free siblings), the
// edit script turned into operations and linked change ranges, moved blocks found, rows laid out
// and refined, and line scopes added.

#include <optional>
#include <string_view>

#include "semantic_diff/budget.hpp"
#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// A "semantic" record, or nothing when the language has no grammar, the runtime refuses it, a
// parse yields no tree, either text holds a syntax error, or the work outlasts `budget` (counted
// from the call; none: no limit).
std::optional<SemanticFileDiff> try_ast_diff(std::string_view path, std::string_view old_text,
                                             std::string_view new_text, std::string_view language,
                                             std::optional<std::chrono::milliseconds> budget = std::nullopt);

}  // namespace vornelith::semantic_diff

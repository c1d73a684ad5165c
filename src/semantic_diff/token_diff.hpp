#pragma once
// The diff used when a file has no grammar or its syntax-tree diff gives up: rows from a two-level
// line diff that ignores indentation, word changes inside modified rows, and line counts from a
// plain line diff of the raw texts.

#include <string_view>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// A "token" record: rows, additions and deletions filled; no operations, ranges, moves or scopes;
// fallback_reason and the content limit are the caller's. Never fails.
SemanticFileDiff compute_token_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

}  // namespace vornelith::semantic_diff

#pragma once
// Word-level changes inside a pair of lines, and the tidying of finished rows, shared by the
// syntax-tree rows and the token fallback.

#include <string_view>
#include <vector>

#include "semantic_diff/diff_records.hpp"

namespace vornelith::semantic_diff {

// Splits a text into word tokens that cover it in order: a run of ASCII letters, digits and "_";
// a run of the ASCII white space bytes tab, line feed, form feed, carriage return and space; one
// non-ASCII character (as utf8::char_at reads it, so invalid bytes never split a character the
// written text shows); or any other single byte.
std::vector<std::string_view> code_word_tokens(std::string_view text);

// The changed stretches of two lines (without terminators), by a Myers diff of the word tokens of
// their bodies after the indentation, in characters of the whole lines. Neighbouring stretches of
// one side merge; the indentation is never reported. Empty when only the indentation differs.
// Lines of 64 KiB or more together are not diffed once the thread's diff budget is spent (before
// or between the linear passes over their tokens): each side's body shows as changed whole.
std::vector<InlineChange> compute_word_inline_changes(std::string_view old_line, std::string_view new_line);

// Within each run of consecutive pure "deleted" and "added" rows, the i-th deleted row and the
// i-th added row whose contents are equal byte for byte become one "context" row at the deleted
// row's place; the added row is removed. move_id values are left alone.
void fuse_identical_relocated_blocks(std::vector<AlignedLinePair>& rows);

}  // namespace vornelith::semantic_diff

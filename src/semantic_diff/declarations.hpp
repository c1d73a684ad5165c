#pragma once
// Whole declarations around a line: the innermost enclosing declaration node of a parsed file, in
// any of the supported grammars, and the declared name read from a declaration's first line.
// Row alignment uses them to keep a relocated function's lines together and to name the move.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <tree_sitter/api.h>

namespace vornelith::semantic_diff {

// Start and end byte (end exclusive) of the innermost declaration enclosing the first non-blank
// byte at or after `offset` (spaces, tabs and carriage returns skipped, never a line feed), or
// nothing when no ancestor of the node there is a declaration.
std::optional<std::pair<uint32_t, uint32_t>> enclosing_decl_byte_range(const TSTree* tree, uint32_t offset,
                                                                       std::string_view text);

// Whether a tree-sitter kind names a declaration (listed kinds and the declaration suffixes,
// attributes and annotations excepted). Definition calls ("defmodule ...") are judged by
// `enclosing_decl_byte_range`, which needs the node.
bool is_declaration_kind(std::string_view kind);

// The name declared by a line such as "export default async function handler(req) {" (function,
// class, const, let and var, after optional export and async prefixes), as a slice of `line`.
std::optional<std::string_view> extract_decl_name(std::string_view line);

}  // namespace vornelith::semantic_diff

#pragma once

// The languages of the syntax-aware diff: a file's language from its path, the tree-sitter grammar
// of each language and the version text recorded beside the edits a grammar produced.

#include <optional>
#include <string_view>

struct TSLanguage;

namespace vornelith::semantic_diff {

// The language id selected by the extension of the path's last component ("src/main.rs" ->
// "rust"), matched exactly and case-sensitively; none without one. Ids are static texts.
std::optional<std::string_view> detect_language(std::string_view path);

// The text after the last dot of the path's last component (a trailing "/" ignored); none for a
// component without a dot, one whose only dot leads (".env") and "..". A component ending in a
// dot has an empty extension.
std::optional<std::string_view> extension_of(std::string_view path);

// The grammar of a language id of the table, from its entry point; nullptr for any other text.
const TSLanguage* get_tree_sitter_language(std::string_view language_id);

// The grammar version text of a language id of the table; none for any other text.
std::optional<std::string_view> grammar_version(std::string_view language_id);

}  // namespace vornelith::semantic_diff

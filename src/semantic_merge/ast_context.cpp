#include "semantic_merge/ast_context.hpp"

#include "semantic_diff/languages.hpp"

namespace vornelith::semantic_merge {

// The syntax layer arrives with the grammars; until then every merge takes the textual layers.
std::optional<AstContext> AstContext::build(std::string_view, std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> language_of_path(std::string_view path) {
  auto id = semantic_diff::detect_language(path);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

bool language_has_grammar(const std::optional<std::string>& language) {
  return language && semantic_diff::get_tree_sitter_language(*language) != nullptr;
}

std::optional<std::pair<ConflictClass, std::string>> classify_by_syntax(const AstContext&, std::pair<size_t, size_t>) {
  return std::nullopt;
}

std::optional<std::string> node_kind_by_syntax(const AstContext&, std::pair<size_t, size_t>) { return std::nullopt; }

}  // namespace vornelith::semantic_merge

#pragma once
// The three versions of a merge parsed and matched once: what the structural synthesis and the
// syntax rules of the classification work on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {

struct AstContext {
  // Nothing when the language has no grammar or a version does not parse cleanly.
  static std::optional<AstContext> build(std::string_view language, std::string_view base, std::string_view ours,
                                         std::string_view theirs);
};

// The language id of a path.
std::optional<std::string> language_of_path(std::string_view path);

// Whether the language id has a grammar (without parsing anything).
bool language_has_grammar(const std::optional<std::string>& language);

// The syntax rules of the classification for a block whose base section lies at `location`.
std::optional<std::pair<ConflictClass, std::string>> classify_by_syntax(const AstContext& context,
                                                                         std::pair<size_t, size_t> location);
// "kind: first line of the enclosing node" for a block whose base section lies at `location`.
std::optional<std::string> node_kind_by_syntax(const AstContext& context, std::pair<size_t, size_t> location);

}  // namespace vornelith::semantic_merge

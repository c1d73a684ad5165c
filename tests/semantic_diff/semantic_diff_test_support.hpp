#pragma once
// Parsing helpers shared by the syntax-aware diff's tests.

#include <stdexcept>
#include <string>
#include <string_view>

#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {

// A clean parse of a sample; a sample that does not parse cleanly is a mistake in the test.
class Parsed {
 public:
  Parsed(std::string_view language, std::string_view text) : tree_(SyntaxTree::parse(language, text)) {
    if (!tree_ || tree_->has_error())
      throw std::logic_error("test sample does not parse cleanly as " + std::string(language));
  }
  const TSTree* tree() const { return tree_->get(); }

 private:
  std::optional<SyntaxTree> tree_;
};

inline Parsed parse_text(std::string_view language, std::string_view text) { return Parsed(language, text); }

}  // namespace vornelith::semantic_diff

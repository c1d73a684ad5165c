#include "semantic_diff/syntax_tree.hpp"

#include "semantic_diff/languages.hpp"

#include <cstdint>
#include <limits>

namespace vornelith::semantic_diff {
namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};

}  // namespace

std::optional<SyntaxTree> SyntaxTree::parse(std::string_view language_id, std::string_view text) {
  return parse(get_tree_sitter_language(language_id), text);
}

std::optional<SyntaxTree> SyntaxTree::parse(const TSLanguage* language, std::string_view text) {
  if (language == nullptr || text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
  TSTree* tree = ts_parser_parse_string_encoding(parser.get(), nullptr, text.data(),
                                                 static_cast<std::uint32_t>(text.size()), TSInputEncodingUTF8);
  if (tree == nullptr) return std::nullopt;
  return SyntaxTree(tree);
}

}  // namespace vornelith::semantic_diff

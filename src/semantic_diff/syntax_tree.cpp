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
  return parse(language, text, std::nullopt);
}

std::optional<SyntaxTree> SyntaxTree::parse(const TSLanguage* language, std::string_view text,
                                            std::optional<BudgetClock::time_point> deadline) {
  if (language == nullptr || text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
  TSTree* tree = nullptr;
  if (!deadline) {
    tree = ts_parser_parse_string_encoding(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
                                           TSInputEncodingUTF8);
  } else {
    // The whole text at once, as the string entry reads it; the progress callback ends the parse
    // (no tree) once the deadline has passed.
    TSInput input{};
    input.payload = &text;
    input.encoding = TSInputEncodingUTF8;
    input.read = [](void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) -> const char* {
      const auto* whole = static_cast<const std::string_view*>(payload);
      if (byte_index >= whole->size()) {
        *bytes_read = 0;
        return "";
      }
      *bytes_read = static_cast<uint32_t>(whole->size() - byte_index);
      return whole->data() + byte_index;
    };
    TSParseOptions options{};
    options.payload = &*deadline;
    options.progress_callback = [](TSParseState* state) {
      return BudgetClock::now() >= *static_cast<const BudgetClock::time_point*>(state->payload);
    };
    tree = ts_parser_parse_with_options(parser.get(), nullptr, input, options);
  }
  if (tree == nullptr) return std::nullopt;
  return SyntaxTree(tree);
}

std::vector<TSNode> node_and_ancestors(TSNode node) {
  std::vector<TSNode> chain;
  if (ts_node_is_null(node)) return chain;
  // Root first, each step the child holding the node, as ts_node_parent descends.
  TSNode at = ts_tree_root_node(node.tree);
  while (!ts_node_is_null(at) && !ts_node_eq(at, node)) {
    chain.push_back(at);
    at = ts_node_child_with_descendant(at, node);
  }
  chain.push_back(node);
  return {chain.rbegin(), chain.rend()};
}

}  // namespace vornelith::semantic_diff

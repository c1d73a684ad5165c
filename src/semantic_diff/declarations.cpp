/*
 * Answers two separate questions about declarations. One goes through the syntax tree: from a byte
 * offset it climbs to the first ancestor whose kind, or whose leading word in the case of a call,
 * marks a declaration, and returns that node's range. The other reads a single line of text
 * without a tree, peeling prefixes off the front until a keyword has gone and a name is left.
 * Nothing is kept between calls.
 */
#include "semantic_diff/declarations.hpp"

#include <array>

#include <unicode/uchar.h>

#include "common/utf8.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_lines.hpp"

namespace vornelith::semantic_diff {

namespace {

// Tested before the suffixes, since "attribute_item" and its inner and outer variants end in
// "_item" and would otherwise count as declarations.
constexpr std::array<std::string_view, 5> kRejectedKinds = {
    "attribute", "annotation", "attribute_item", "inner_attribute_item", "outer_attribute_item"};

constexpr std::array<std::string_view, 73> kListedKinds = {
    "decl", "data", "class", "module", "method", "fn_decl", "newtype", "function", "fn_proto",
    "impl_item", "enum_item", "type_item", "data_type", "signature", "trait_item", "type_alias",
    "class_decl", "baremodule", "struct_item", "let_binding", "data_family", "fn_call_expr",
    "function_item", "data_instance", "instance_decl", "fn_declaration", "anon_type_defn",
    "enum_type_defn", "local_function", "class_specifier", "let_declaration", "linear_function",
    "class_definition", "method_signature", "value_definition", "function_binding",
    "data_declaration", "data_constructor", "macro_definition", "singleton_method",
    "method_definition", "class_declaration", "module_definition", "struct_definition",
    "local_declaration", "method_declaration", "module_declaration", "object_declaration",
    "variable_statement", "delegate_signature", "delegate_type_defn", "function_signature",
    "function_definition", "lexical_declaration", "newtype_declaration", "newtype_constructor",
    "abstract_definition", "function_declaration", "variable_declaration", "constant_declaration",
    "primitive_definition", "exception_definition", "interface_declaration",
    "namespace_declaration", "type_alias_declaration", "function_or_value_defn",
    "additional_constr_defn", "constructor_declaration", "function_signature_item",
    "type_synonym_declaration", "abstract_method_signature", "function_definition_julia",
    "abstract_class_declaration"};

// Words that make an Elixir-style call a definition ("defmodule Foo do ... end").
constexpr std::array<std::string_view, 15> kDefinitionWords = {
    "def",      "defp",      "defimpl",   "deftype",     "defmacro",     "defguard",
    "defmacrop", "defmodule", "defstruct", "defguardp",   "defrecord",    "defprotocol",
    "defdelegate", "defexception", "definterface"};

bool one_of(std::string_view s, const auto& list) {
  for (std::string_view x : list)
    if (x == s) return true;
  return false;
}

std::string_view node_text(TSNode node, std::string_view text) {
  // A range that does not fit the text gives an empty view, which matches no definition word.
  uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  if (s > text.size() || e > text.size() || e < s) return {};
  return text.substr(s, e - s);
}

bool is_definition_call(TSNode node, std::string_view text) {
  if (std::string_view(ts_node_type(node)) != "call") return false;
  if (ts_node_child_count(node) == 0) return false;
  return one_of(node_text(ts_node_child(node, 0), text), kDefinitionWords);
}

}  // namespace

bool is_declaration_kind(std::string_view kind) {
  if (one_of(kind, kRejectedKinds)) return false;
  if (one_of(kind, kListedKinds)) return true;
  auto ends = [&](std::string_view suffix) { return kind.ends_with(suffix); };
  // The minimum is the length of "_declaration"; "_definition" has 11 bytes and so needs at least
  // one more before it. "enum_declaration" is not listed and passes here.
  if (kind.size() >= 12 && (ends("_declaration") || ends("_definition"))) return true;
  if (kind.size() >= 5 && (ends("_decl") || ends("_item") || ends("_defn"))) return true;
  return false;
}

std::optional<std::pair<uint32_t, uint32_t>> enclosing_decl_byte_range(const TSTree* tree, uint32_t offset,
                                                                       std::string_view text) {
  if (tree == nullptr) return std::nullopt;
  // Steps over indentation, where the smallest node could be the surrounding block rather than the
  // declaration that starts on the line. With two spaces before the declaration and offset 0, the
  // lookup happens at byte 2.
  size_t p = offset;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
  uint32_t at = static_cast<uint32_t>(p);
  for (TSNode node : node_and_ancestors(ts_node_descendant_for_byte_range(ts_tree_root_node(tree), at, at))) {
    // Keyword tokens are unnamed nodes whose type is the word itself, such as "class" or
    // "function", which are listed kinds too; without the named test the range could cover just
    // the keyword.
    if (ts_node_is_named(node) && is_declaration_kind(ts_node_type(node)))
      return std::make_pair(ts_node_start_byte(node), ts_node_end_byte(node));
    if (is_definition_call(node, text)) return std::make_pair(ts_node_start_byte(node), ts_node_end_byte(node));
  }
  return std::nullopt;
}

std::optional<std::string_view> extract_decl_name(std::string_view line) {
  // Most lines start with none of the words below: told by their first character after ASCII
  // indentation, without reading further.
  size_t first = 0;
  while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
  if (first == line.size()) return std::nullopt;
  const char c = line[first];
  // These letters can begin one of the prefixes or keywords. Control white space and non-ASCII
  // bytes go on as well, to be settled by the trimming.
  if (static_cast<unsigned char>(c) < 0x80 && c != 'e' && c != 'a' && c != 'f' && c != 'c' && c != 'l' && c != 'v' &&
      !(c >= 0x09 && c <= 0x0D))
    return std::nullopt;
  std::string_view s = trim_leading_white_space(line);
  auto strip = [&](std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s = trim_leading_white_space(s.substr(prefix.size()));
    return true;
  };
  // The longer prefix has to go first: stripping "export " alone would leave "default " in front,
  // and no keyword would match.
  strip("export default ");
  strip("export ");
  for (int i = 0; i < 2; ++i)
    if (!strip("async ")) break;

  bool keyword = false;
  for (std::string_view k : {"function ", "class ", "const ", "let ", "var "}) {
    if (strip(k)) {
      keyword = true;
      break;
    }
  }
  if (!keyword || s.empty()) return std::nullopt;

  // A byte offset that moves by whole characters; digits count only after the first. For "export
  // default async function handler(req) {" the scan starts at "handler(req) {", stops at "(" with
  // 7 and yields "handler".
  size_t end = 0;
  while (end < s.size()) {
    utf8::Char c = utf8::char_at(s, end);
    char32_t cp = c.code_point;
    bool ok;
    if (cp < 0x80) {
      bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
      bool digit = cp >= '0' && cp <= '9';
      ok = letter || cp == '_' || cp == '$' || (end > 0 && digit);
    } else {
      auto u = static_cast<UChar32>(cp);
      int8_t type = u_charType(u);
      bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      ok = u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (end > 0 && numeric);
    }
    if (!ok) break;
    end += c.length;
  }
  // A destructuring line such as "const { a } = b" ends here, as "{" cannot begin a name.
  if (end == 0) return std::nullopt;
  return s.substr(0, end);
}

}  // namespace vornelith::semantic_diff

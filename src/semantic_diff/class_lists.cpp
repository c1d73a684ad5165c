/*
 * Tells from the nearest attribute in the syntax tree whether a node belongs to a class list, and
 * compares two such values token by token. Quotes are cut first, moving the position along with
 * the text, so the resulting ranges are still byte offsets in each file's text. Tokens are slices
 * of the texts passed in and last only as long as those do.
 */
#include "semantic_diff/class_lists.hpp"

#include <string>
#include <unordered_set>

#include "semantic_diff/syntax_tree.hpp"

namespace vornelith::semantic_diff {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Drops surrounding quotes: the first byte when it is a quote, and the last character, whatever it
// is (a value cut short keeps its positions right all the same).
void strip_quotes(std::string_view& text, uint32_t& position) {
  if (text.size() < 2) return;
  char first = text.front();
  if (first != '"' && first != '\'' && first != '`') return;
  // Walks back over UTF-8 continuation bytes, so that a multi-byte last character is dropped
  // whole. For "a b" in its quotes at position 10, last is 4, three bytes remain and the position
  // becomes 11.
  size_t last = text.size() - 1;
  while (last > 1 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  text = text.substr(1, last - 1);
  position += 1;
}

}  // namespace

bool is_class_attr_value_single(const TSTree* tree, std::string_view text, uint32_t start, uint32_t end) {
  if (tree == nullptr) return false;
  TSNode node{};
  // Goes from the smallest node outwards and stops at the first attribute, so an outer class
  // attribute doesn't count for a node inside another one.
  for (TSNode n : node_and_ancestors(ts_node_descendant_for_byte_range(ts_tree_root_node(tree), start, end))) {
    std::string_view kind = ts_node_type(n);
    if (kind == "attribute" || kind == "jsx_attribute") {
      node = n;
      break;
    }
  }
  if (ts_node_is_null(node) || ts_node_named_child_count(node) == 0) return false;
  TSNode name = ts_node_named_child(node, 0);
  uint32_t s = ts_node_start_byte(name), e = ts_node_end_byte(name);
  if (e < s || e > text.size()) return false;
  std::string_view name_text = text.substr(s, e - s);
  return name_text == "class" || name_text == "className";
}

std::vector<ClassToken> tokenize_classes(std::string_view text, uint32_t position) {
  std::vector<ClassToken> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_blank(text[i])) ++i;
    if (i > start)
      tokens.push_back({text.substr(start, i - start), position + static_cast<uint32_t>(start),
                        position + static_cast<uint32_t>(i)});
  }
  return tokens;
}

ClassListChanges class_list_sub_ranges(std::string_view old_text, uint32_t old_position, std::string_view new_text,
                                       uint32_t new_position) {
  strip_quotes(old_text, old_position);
  strip_quotes(new_text, new_position);
  std::vector<ClassToken> old_tokens = tokenize_classes(old_text, old_position);
  std::vector<ClassToken> new_tokens = tokenize_classes(new_text, new_position);
  std::unordered_set<std::string_view> old_set, new_set;
  for (const ClassToken& t : old_tokens) old_set.insert(t.text);
  for (const ClassToken& t : new_tokens) new_set.insert(t.text);
  ClassListChanges changes;
  // Membership alone decides: reordering or repeating a class marks nothing, while a dropped class
  // is marked at each place it stood. From `a b b` to `c a`, both b are removed and c is added.
  for (const ClassToken& t : old_tokens)
    if (!new_set.contains(t.text)) changes.removed.emplace_back(t.start, t.end);
  for (const ClassToken& t : new_tokens)
    if (!old_set.contains(t.text)) changes.added.emplace_back(t.start, t.end);
  return changes;
}

}  // namespace vornelith::semantic_diff

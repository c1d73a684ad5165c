#pragma once
// Class-list attributes (HTML "class", JSX "className") compared as sets of class tokens, so that
// a row marks only the classes that came or went instead of the whole attribute value.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

namespace vornelith::semantic_diff {

struct ClassToken {
  std::string_view text;
  uint32_t start = 0;  // in the file's text
  uint32_t end = 0;
};

struct ClassListChanges {
  std::vector<std::pair<uint32_t, uint32_t>> removed;  // old-side byte ranges, in text order
  std::vector<std::pair<uint32_t, uint32_t>> added;    // new-side byte ranges, in text order
};

// Whether the node spanning [start, end) lies in the value of an attribute named "class" or
// "className" (only the nearest enclosing attribute counts).
bool is_class_attr_value_single(const TSTree* tree, std::string_view text, uint32_t start, uint32_t end);

// The runs of non-blank bytes (ASCII white space separates), positioned at `position` + offset.
std::vector<ClassToken> tokenize_classes(std::string_view text, uint32_t position);

// Tokens of the old value missing from the new one (removed) and the reverse (added); a value
// wrapped in quotes or backticks is compared without them.
ClassListChanges class_list_sub_ranges(std::string_view old_text, uint32_t old_position, std::string_view new_text,
                                       uint32_t new_position);

}  // namespace vornelith::semantic_diff

#pragma once
// Classification and resolution of the line merge's conflict blocks, and the outcome when only
// one side changed. Textual tests come first (they consult the base's syntax tree only where a
// side changed white space alone, to tell layout from literal content); the syntax rules need
// the three versions parsed cleanly (AstContext).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {

struct AstContext;

// One block cut out of the line merge's text. Sections run from after the line feed that ends a
// marker line to the start of the next marker line.
struct ConflictBlock {
  size_t start = 0;  // where its "<<<<<<<" line begins
  size_t end = 0;    // after the line feed that ends its ">>>>>>>" line
  std::string block_text;
  std::string ours_section;
  std::string base_section;
  std::string theirs_section;
  std::optional<std::pair<size_t, size_t>> base_location;  // where the base section lies in base
};

// The first line start at or after `from` (the first test is made at `from` itself) whose next
// seven bytes equal `marker`.
std::optional<size_t> find_line_starting_with(std::string_view text, size_t from, std::string_view marker);

// Turns the line merge's conflicted text into the merge: cuts the blocks, classifies each,
// replaces the safe ones by their resolution and keeps the others with their markers. Builds its
// own syntax context when there is a language.
ThreeWayMerge classify_and_resolve(std::string_view path, const std::optional<std::string>& language,
                                   std::string_view base, std::string_view ours, std::string_view theirs,
                                   std::string_view conflicted);
// The same with a context already built for this merge (null when there is none).
ThreeWayMerge classify_and_resolve_with(const AstContext* context, std::string_view path,
                                        const std::optional<std::string>& language, std::string_view base,
                                        std::string_view conflicted);

// The merge when only one side changed the file: that side, as one applied hunk.
ThreeWayMerge one_sided(std::string_view path, const std::optional<std::string>& language, std::string_view base,
                        std::string_view ours, std::string_view theirs, bool theirs_changed);

// The text replacing a block of class identical, disjoint-subtree or reformat-plus-edit:
// `ours_only_layout` says that ours differs from the base only in white space that is not
// syntax (in a literal's content, and in indentation where layout is syntax, it is).
std::string resolve_auto_apply_block(const ConflictBlock& block, ConflictClass c, bool ours_only_layout);

// Unicode white space (the White_Space property) at the edges removed, and everywhere removed.
std::string_view trim_whitespace(std::string_view text);
std::string strip_whitespace(std::string_view text);

}  // namespace vornelith::semantic_merge

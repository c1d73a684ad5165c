#pragma once
// The syntax-aware three-way merge of one text file: equal sides and one-sided changes directly,
// a structural change on one side layered with the other side's content edits on the syntax
// trees, everything else through a line merge whose conflict blocks are classified and, where
// safe, resolved (classify.hpp). Pure: no files, no state, no failure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::semantic_merge {

// The class of one merged region, cheapest kinds of agreement first. The first six are resolved
// without the user; the file merge counts them as auto-applied.
enum class ConflictClass : uint8_t {
  Identical,
  DisjointSubtree,
  MovePlusEdit,
  ScaffoldPlusContent,
  RenamePropagation,
  ReformatPlusEdit,
  OverlapAdditive,
  OverlapModified,
  StructuralContradiction,
  Unparseable,  // in the vocabulary the interface knows; nothing here assigns it
};

// Display name for logs ("MovePlusEdit").
std::string_view conflict_class_name(ConflictClass c);
bool is_auto_class(ConflictClass c);

enum class ResolutionKind : uint8_t { Applied, Suggested, Manual };

// How a region is resolved: applied (its text is in the merged text), suggested (a proposal; the
// merged text keeps the conflict block) or manual (no text).
struct Resolution {
  ResolutionKind kind = ResolutionKind::Manual;
  std::optional<std::string> text;  // present for applied and suggested

  static Resolution applied(std::string text) { return {ResolutionKind::Applied, std::move(text)}; }
  static Resolution suggested(std::string text) { return {ResolutionKind::Suggested, std::move(text)}; }
  static Resolution manual() { return {ResolutionKind::Manual, std::nullopt}; }
  bool operator==(const Resolution&) const = default;
};

struct MergeHunk {
  Resolution resolution;
  std::string base_text;
  std::string ours_text;
  std::string theirs_text;
  std::string description;
  std::optional<std::string> node_kind;  // the enclosing syntax node; absent for whole-file hunks
  uint32_t merged_line_start = 0;        // from 1, in merged_text
  uint32_t merged_line_end = 0;
  ConflictClass conflict_class = ConflictClass::OverlapModified;
  bool operator==(const MergeHunk&) const = default;
};

enum class MergeEngine : uint8_t { Semantic, TextFallback };

struct ThreeWayMerge {
  std::string path;
  std::string merged_text;  // unresolved regions stay as conflict blocks with their markers
  std::vector<MergeHunk> hunks;
  std::optional<std::string> language;
  MergeEngine engine = MergeEngine::TextFallback;
  bool clean = true;
  bool operator==(const ThreeWayMerge&) const = default;
};

// The side words of descriptions.
inline constexpr std::string_view kOurs = "ours";
inline constexpr std::string_view kTheirs = "theirs";

// Lines of a text, a final line feed starting no further line: "" 0, "a" and "a\n" 1, "a\nb" 2.
uint32_t line_count(std::string_view text);

// Merges base, ours and theirs (UTF-8 texts); the path only chooses the language.
ThreeWayMerge merge_three_way(std::string_view path, std::string_view base, std::string_view ours,
                              std::string_view theirs);

// The line merge: diff3 style with marker length 7; conflict blocks read "<<<<<<< ours",
// "||||||| original", "=======", ">>>>>>> theirs", each marker line ending in a line feed.
struct LineMerge {
  std::string text;
  bool clean = true;
};
LineMerge merge_lines(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace vornelith::semantic_merge

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<semantic_merge::ConflictClass, std::string_view>, 10>
    kEnumNames<semantic_merge::ConflictClass>{{
        {semantic_merge::ConflictClass::Identical, "identical"},
        {semantic_merge::ConflictClass::DisjointSubtree, "disjoint-subtree"},
        {semantic_merge::ConflictClass::MovePlusEdit, "move-plus-edit"},
        {semantic_merge::ConflictClass::ScaffoldPlusContent, "scaffold-plus-content"},
        {semantic_merge::ConflictClass::RenamePropagation, "rename-propagation"},
        {semantic_merge::ConflictClass::ReformatPlusEdit, "reformat-plus-edit"},
        {semantic_merge::ConflictClass::OverlapAdditive, "overlap-additive"},
        {semantic_merge::ConflictClass::OverlapModified, "overlap-modified"},
        {semantic_merge::ConflictClass::StructuralContradiction, "structural-contradiction"},
        {semantic_merge::ConflictClass::Unparseable, "unparseable"},
    }};
template <>
inline constexpr std::array<std::pair<semantic_merge::ResolutionKind, std::string_view>, 3>
    kEnumNames<semantic_merge::ResolutionKind>{{
        {semantic_merge::ResolutionKind::Applied, "applied"},
        {semantic_merge::ResolutionKind::Suggested, "suggested"},
        {semantic_merge::ResolutionKind::Manual, "manual"},
    }};
template <>
inline constexpr std::array<std::pair<semantic_merge::MergeEngine, std::string_view>, 2>
    kEnumNames<semantic_merge::MergeEngine>{{
        {semantic_merge::MergeEngine::Semantic, "semantic"},
        {semantic_merge::MergeEngine::TextFallback, "text-fallback"},
    }};
}  // namespace vornelith::codec

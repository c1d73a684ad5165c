#pragma once
// The merge view records: one file of a merge as the interface shows it (FileMergeDto with its
// MergeHunkDto regions and StructuralCaseDto), and the user's decision for a conflicted file as
// it comes back (FileResolutionChoice). Outgoing records write every key, absent values as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/codec.hpp"
#include "semantic_diff/diff_records.hpp"
#include "semantic_merge/file_merge.hpp"

namespace vornelith::workspace {

// The file-level case of a merge, value for value the merge's own StructuralCase.
enum class StructuralCaseDto : uint8_t {
  Converged,
  BothDeleted,
  TheirsOnly,
  OursOnly,
  OursDeletedTheirsUnchanged,
  TheirsDeletedOursUnchanged,
  OursDeletedTheirsModified,
  TheirsDeletedOursModified,
  OursAdded,
  TheirsAdded,
};

StructuralCaseDto to_dto(semantic_merge::StructuralCase c);
// "OursDeletedTheirsModified", for logs.
std::string_view display_name(StructuralCaseDto c);

using ResolutionState = semantic_merge::ResolutionKind;

struct MergeHunkDto {
  semantic_merge::ConflictClass conflict_class = semantic_merge::ConflictClass::OverlapModified;
  ResolutionState resolution = ResolutionState::Manual;
  std::string description;
  std::optional<std::string> node_kind;
  std::string base_text;
  std::string ours_text;
  std::string theirs_text;
  uint32_t merged_line_start = 0;
  uint32_t merged_line_end = 0;
  std::optional<std::string> proposed_text;  // what an applied or suggested resolution carries

  static MergeHunkDto from_hunk(const semantic_merge::MergeHunk& hunk);

  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("class", &MergeHunkDto::conflict_class),
                           field("resolution", &MergeHunkDto::resolution),
                           field("description", &MergeHunkDto::description),
                           field("nodeKind", &MergeHunkDto::node_kind), field("baseText", &MergeHunkDto::base_text),
                           field("oursText", &MergeHunkDto::ours_text),
                           field("theirsText", &MergeHunkDto::theirs_text),
                           field("mergedLineStart", &MergeHunkDto::merged_line_start),
                           field("mergedLineEnd", &MergeHunkDto::merged_line_end),
                           field("proposedText", &MergeHunkDto::proposed_text));
  }
};

struct FileMergeDto {
  std::string path;
  bool clean = false;
  std::string description;
  semantic_merge::MergeEngine engine = semantic_merge::MergeEngine::TextFallback;
  std::optional<std::string> language;
  std::vector<MergeHunkDto> hunks;
  std::optional<std::string> merged_text;
  std::optional<std::string> base_text;
  std::optional<std::string> ours_text;
  std::optional<std::string> theirs_text;
  bool binary = false;
  std::optional<semantic_diff::SemanticFileDiff> base_ours_diff;
  std::optional<semantic_diff::SemanticFileDiff> base_theirs_diff;
  std::optional<StructuralCaseDto> structural_case;

  // The view of one file's merge from its three versions (absent where the file does not exist)
  // and the merge's outcome. Texts are the versions decoded as UTF-8 (U+FFFD for invalid
  // sequences), null for a binary version; the diffs are left for the caller.
  static FileMergeDto from_merge(std::string path, std::optional<std::string_view> base,
                                 std::optional<std::string_view> ours, std::optional<std::string_view> theirs,
                                 const semantic_merge::FileMerge& merge);

  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("path", &FileMergeDto::path), field("clean", &FileMergeDto::clean),
        field("description", &FileMergeDto::description), field("engine", &FileMergeDto::engine),
        field("language", &FileMergeDto::language), field("hunks", &FileMergeDto::hunks),
        field("mergedText", &FileMergeDto::merged_text), field("baseText", &FileMergeDto::base_text),
        field("oursText", &FileMergeDto::ours_text), field("theirsText", &FileMergeDto::theirs_text),
        field("binary", &FileMergeDto::binary), field("baseOursDiff", &FileMergeDto::base_ours_diff),
        field("baseTheirsDiff", &FileMergeDto::base_theirs_diff),
        field("structuralCase", &FileMergeDto::structural_case));
  }
};

enum class FileResolutionKind : uint8_t { Merged, Ours, Theirs, Skip };

// The user's decision for one conflicted file. Also read from an array of two or three values in
// key order.
struct FileResolutionChoice {
  std::string path;
  FileResolutionKind choice = FileResolutionKind::Skip;
  std::optional<std::string> custom_merged_text;

  static constexpr std::string_view kRecordName = "FileResolutionChoice";
  static constexpr bool kArrayForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &FileResolutionChoice::path),
                           field("choice", &FileResolutionChoice::choice),
                           field("customMergedText", &FileResolutionChoice::custom_merged_text));
  }
};

}  // namespace vornelith::workspace

namespace vornelith::codec {

template <>
inline constexpr std::array<std::pair<workspace::StructuralCaseDto, std::string_view>, 10>
    kEnumNames<workspace::StructuralCaseDto>{{
        {workspace::StructuralCaseDto::Converged, "converged"},
        {workspace::StructuralCaseDto::BothDeleted, "both-deleted"},
        {workspace::StructuralCaseDto::TheirsOnly, "theirs-only"},
        {workspace::StructuralCaseDto::OursOnly, "ours-only"},
        {workspace::StructuralCaseDto::OursDeletedTheirsUnchanged, "ours-deleted-theirs-unchanged"},
        {workspace::StructuralCaseDto::TheirsDeletedOursUnchanged, "theirs-deleted-ours-unchanged"},
        {workspace::StructuralCaseDto::OursDeletedTheirsModified, "ours-deleted-theirs-modified"},
        {workspace::StructuralCaseDto::TheirsDeletedOursModified, "theirs-deleted-ours-modified"},
        {workspace::StructuralCaseDto::OursAdded, "ours-added"},
        {workspace::StructuralCaseDto::TheirsAdded, "theirs-added"},
    }};

template <>
inline constexpr std::array<std::pair<workspace::FileResolutionKind, std::string_view>, 4>
    kEnumNames<workspace::FileResolutionKind>{{
        {workspace::FileResolutionKind::Merged, "merged"},
        {workspace::FileResolutionKind::Ours, "ours"},
        {workspace::FileResolutionKind::Theirs, "theirs"},
        {workspace::FileResolutionKind::Skip, "skip"},
    }};

// A kind is written as its name; read from its name, or from an object holding the name as its
// only key with null as the value (the externally tagged form of a unit variant).
template <>
struct Codec<workspace::FileResolutionKind> {
  static Json encode(workspace::FileResolutionKind v) { return std::string(enum_name(v)); }
  static workspace::FileResolutionKind decode(const Json& v);
  static std::string expected() { return "enum FileResolutionKind"; }
};

}  // namespace vornelith::codec

#pragma once
// The records in which the diff hands its result to the interface, the web remote and the tools.
// Plain values, written as JSON through the record codec with keys in the order declared here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.hpp"

namespace vornelith::semantic_diff {

// A byte range [start, end) of one text, written as a two-element array.
using ByteRange = std::pair<uint32_t, uint32_t>;

enum class OperationKind { kInsert, kDelete, kMove, kRename };
enum class Side { kOld, kNew };
enum class ChangeKind { kInsert, kDelete, kUpdate };
// "content": a changed row in which nothing visible changed (whitespace only).
enum class RowKind { kContext, kAdded, kDeleted, kModified, kContent };
enum class DiffMode { kSemantic, kToken };

}  // namespace vornelith::semantic_diff

namespace vornelith::codec {

template <>
inline constexpr std::array kEnumNames<semantic_diff::OperationKind> = {
    std::pair{semantic_diff::OperationKind::kInsert, std::string_view("insert")},
    std::pair{semantic_diff::OperationKind::kDelete, std::string_view("delete")},
    std::pair{semantic_diff::OperationKind::kMove, std::string_view("move")},
    std::pair{semantic_diff::OperationKind::kRename, std::string_view("rename")}};

template <>
inline constexpr std::array kEnumNames<semantic_diff::Side> = {
    std::pair{semantic_diff::Side::kOld, std::string_view("old")},
    std::pair{semantic_diff::Side::kNew, std::string_view("new")}};

template <>
inline constexpr std::array kEnumNames<semantic_diff::ChangeKind> = {
    std::pair{semantic_diff::ChangeKind::kInsert, std::string_view("insert")},
    std::pair{semantic_diff::ChangeKind::kDelete, std::string_view("delete")},
    std::pair{semantic_diff::ChangeKind::kUpdate, std::string_view("update")}};

template <>
inline constexpr std::array kEnumNames<semantic_diff::RowKind> = {
    std::pair{semantic_diff::RowKind::kContext, std::string_view("context")},
    std::pair{semantic_diff::RowKind::kAdded, std::string_view("added")},
    std::pair{semantic_diff::RowKind::kDeleted, std::string_view("deleted")},
    std::pair{semantic_diff::RowKind::kModified, std::string_view("modified")},
    std::pair{semantic_diff::RowKind::kContent, std::string_view("content")}};

template <>
inline constexpr std::array kEnumNames<semantic_diff::DiffMode> = {
    std::pair{semantic_diff::DiffMode::kSemantic, std::string_view("semantic")},
    std::pair{semantic_diff::DiffMode::kToken, std::string_view("token")}};

}  // namespace vornelith::codec

namespace vornelith::semantic_diff {

// One edit operation of the syntax-tree diff.
struct DiffOperation {
  OperationKind kind = OperationKind::kInsert;
  std::string description;
  std::optional<ByteRange> old_range;  // null when the operation has no old side
  std::optional<ByteRange> new_range;

  bool operator==(const DiffOperation&) const = default;
  static constexpr std::string_view kRecordName = "DiffOperation";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("kind", &DiffOperation::kind), field("description", &DiffOperation::description),
                           field("old_range", &DiffOperation::old_range),
                           field("new_range", &DiffOperation::new_range));
  }
};

// One changed byte range on one side; an update's two ranges point at each other.
struct ChangeRange {
  Side side = Side::kOld;
  uint32_t start_byte = 0;
  uint32_t end_byte = 0;
  ChangeKind kind = ChangeKind::kInsert;
  std::optional<uint32_t> linked_range_idx;  // index in the same list; null when unpaired

  bool operator==(const ChangeRange&) const = default;
  static constexpr std::string_view kRecordName = "ChangeRange";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("side", &ChangeRange::side), field("start_byte", &ChangeRange::start_byte),
                           field("end_byte", &ChangeRange::end_byte), field("kind", &ChangeRange::kind),
                           field("linked_range_idx", &ChangeRange::linked_range_idx));
  }
};

// One line of one side of a row.
struct AlignedLine {
  uint32_t line_num = 0;  // from 1
  std::string content;    // without its line terminator
  uint32_t byte_offset = 0;

  bool operator==(const AlignedLine&) const = default;
  static constexpr std::string_view kRecordName = "AlignedLine";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("line_num", &AlignedLine::line_num), field("content", &AlignedLine::content),
                           field("byte_offset", &AlignedLine::byte_offset));
  }
};

// A changed stretch of one line, in characters (Unicode scalar values) of its content.
struct InlineChange {
  uint32_t start = 0;
  uint32_t end = 0;
  Side side = Side::kOld;

  bool operator==(const InlineChange&) const = default;
  static constexpr std::string_view kRecordName = "InlineChange";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("start", &InlineChange::start), field("end", &InlineChange::end),
                           field("side", &InlineChange::side));
  }
};

// One row of the side-by-side view.
struct AlignedLinePair {
  std::optional<AlignedLine> old_line;  // null for an added line
  std::optional<AlignedLine> new_line;  // null for a deleted line
  RowKind kind = RowKind::kContext;
  std::vector<InlineChange> inline_changes;
  std::optional<uint32_t> move_id;  // left out when the row belongs to no move

  bool operator==(const AlignedLinePair&) const = default;
  static constexpr std::string_view kRecordName = "AlignedLinePair";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("old_line", &AlignedLinePair::old_line),
                           field("new_line", &AlignedLinePair::new_line), field("kind", &AlignedLinePair::kind),
                           field("inline_changes", &AlignedLinePair::inline_changes),
                           field("move_id", &AlignedLinePair::move_id, codec::kSkipNone));
  }
};

// The colours in which moves are drawn, hues in degrees; move n takes entry n modulo 8.
inline constexpr std::array<uint16_t, 8> kMoveHues = {210, 30, 150, 330, 90, 270, 60, 180};
constexpr uint16_t move_hue(uint32_t move_id) { return kMoveHues[move_id % kMoveHues.size()]; }

// One moved block; line numbers from 1, ends inclusive.
struct MoveInfo {
  uint32_t move_id = 0;
  uint16_t hue = 0;
  uint32_t old_line_start = 0;
  uint32_t old_line_end = 0;
  uint32_t new_line_start = 0;
  uint32_t new_line_end = 0;
  std::string description;

  bool operator==(const MoveInfo&) const = default;
  static constexpr std::string_view kRecordName = "MoveInfo";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("move_id", &MoveInfo::move_id), field("hue", &MoveInfo::hue),
                           field("old_line_start", &MoveInfo::old_line_start),
                           field("old_line_end", &MoveInfo::old_line_end),
                           field("new_line_start", &MoveInfo::new_line_start),
                           field("new_line_end", &MoveInfo::new_line_end),
                           field("description", &MoveInfo::description));
  }
};

// The syntax-aware diff of one file.
struct SemanticFileDiff {
  std::string path;
  std::string old_content;  // emptied, with new_content, by the content limit
  std::string new_content;
  bool content_truncated = false;
  std::vector<ChangeRange> change_ranges;
  std::vector<DiffOperation> operations;
  std::vector<AlignedLinePair> aligned_lines;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  DiffMode diff_mode = DiffMode::kSemantic;
  std::vector<MoveInfo> moves;
  std::vector<std::optional<std::string>> old_scopes;  // one per old line: its enclosing scope
  std::vector<std::optional<std::string>> new_scopes;
  // "ast_failed:<language>" or "unsupported_lang:<extension or (none)>"; left out when absent.
  std::optional<std::string> fallback_reason;

  bool operator==(const SemanticFileDiff&) const = default;
  static constexpr std::string_view kRecordName = "SemanticFileDiff";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(
        field("path", &SemanticFileDiff::path), field("old_content", &SemanticFileDiff::old_content),
        field("new_content", &SemanticFileDiff::new_content),
        field("content_truncated", &SemanticFileDiff::content_truncated),
        field("change_ranges", &SemanticFileDiff::change_ranges), field("operations", &SemanticFileDiff::operations),
        field("aligned_lines", &SemanticFileDiff::aligned_lines), field("additions", &SemanticFileDiff::additions),
        field("deletions", &SemanticFileDiff::deletions), field("diff_mode", &SemanticFileDiff::diff_mode),
        field("moves", &SemanticFileDiff::moves), field("old_scopes", &SemanticFileDiff::old_scopes),
        field("new_scopes", &SemanticFileDiff::new_scopes),
        field("fallback_reason", &SemanticFileDiff::fallback_reason, codec::kSkipNone));
  }
};

// The unified text diff of one file.
struct UnifiedFileDiff {
  std::string path;
  std::string diff;
  uint32_t additions = 0;
  uint32_t deletions = 0;

  bool operator==(const UnifiedFileDiff&) const = default;
  static constexpr std::string_view kRecordName = "UnifiedFileDiff";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("path", &UnifiedFileDiff::path), field("diff", &UnifiedFileDiff::diff),
                           field("additions", &UnifiedFileDiff::additions),
                           field("deletions", &UnifiedFileDiff::deletions));
  }
};

}  // namespace vornelith::semantic_diff

#pragma once
// What a commit on a session line means, read from its trailer lines: the checkpoint kind, the
// recording time at which it was taken and the checkpoint a merge folded in. Also the cut of a
// diff for the checkpoint-title prompt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornelith::workspace {

inline constexpr std::string_view kKindTrailer = "Vornelith-Kind:";
inline constexpr std::string_view kDvrTimeTrailer = "Vornelith-Dvr-Time-Ms:";
inline constexpr std::string_view kMergedFromTrailer = "Vornelith-Merged-From-Checkpoint:";
inline constexpr std::string_view kTruncationMarker = "\n... (diff truncated for title generation)\n";
// The diff handed to the checkpoint-title prompt is cut at this many bytes.
inline constexpr size_t kTitlePromptDiffLimit = 32'768;

struct ParsedRuzorivuvCommit {
  std::string title;
  std::string body;
  std::string kind = "manual_restore_point";  // "wip", "recovery", "merge", "external", "manual_restore_point"
  std::optional<int64_t> dvr_time_ms;
  std::optional<std::string> merged_from_checkpoint_id;
  bool has_kind_trailer = false;  // only such commits count as checkpoints
};

// Never fails.
ParsedRuzorivuvCommit parse_ruzorivuv_commit_message(std::string_view message);

// The text itself when it fits; else cut at the last character boundary not above the limit,
// followed by the truncation marker (so up to its 43 bytes longer than the limit).
std::string truncate_for_prompt(std::string_view text, size_t limit);

// A signed 64-bit decimal: an optional sign, then digits only; nothing for anything else.
std::optional<int64_t> parse_i64_strict(std::string_view text);

}  // namespace vornelith::workspace

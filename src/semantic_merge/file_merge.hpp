#pragma once
// The one entry through which the system merges a single file: `merge_file_bytes` settles the
// file-level cases by comparing bytes, sends text to the three-way merge and settles binary and
// non-UTF-8 contents at the byte level. Pure: no files, no state, never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "semantic_merge/three_way.hpp"

namespace vornelith::semantic_merge {

// The file-level case that decided a merge, in this order (the interface's records mirror it).
enum class StructuralCase : uint8_t {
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

struct FileMerge {
  std::string description;
  // The merged content. With `clean` true, absent means the file must not exist in the result.
  // A text merge that leaves conflicts holds the merged text with its conflict blocks, so the
  // file stays in place for the user, the merge tool and the resolver; binary or non-UTF-8
  // contents that diverged have none.
  std::optional<std::string> merged;
  std::optional<ThreeWayMerge> three_way;  // present exactly when the text merge ran
  bool clean = false;
  std::optional<StructuralCase> structural_case;
  bool operator==(const FileMerge&) const = default;
};

// Each version is absent when the file does not exist on that side (absent is not empty).
FileMerge merge_file_bytes(std::string_view path, std::optional<std::string_view> base,
                           std::optional<std::string_view> ours, std::optional<std::string_view> theirs);

// The text path of merge_file_bytes, with all three versions present.
FileMerge merge_textual_or_binary(std::string_view path, std::string_view base, std::string_view ours,
                                  std::string_view theirs);

// Binary: a zero byte among the first 8,192 bytes.
inline constexpr size_t kBinaryCheckBytes = 8192;
bool is_binary(std::string_view bytes);

}  // namespace vornelith::semantic_merge

#include "semantic_merge/file_merge.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vornelith::semantic_merge {

namespace {

FileMerge settled(StructuralCase c, bool clean, std::optional<std::string_view> merged, std::string description) {
  FileMerge out;
  out.description = std::move(description);
  if (merged) out.merged = std::string(*merged);
  out.clean = clean;
  out.structural_case = c;
  return out;
}

}  // namespace

bool is_binary(std::string_view bytes) {
  size_t n = std::min(bytes.size(), kBinaryCheckBytes);
  return n > 0 && std::memchr(bytes.data(), 0, n) != nullptr;
}

FileMerge merge_file_bytes(std::string_view path, std::optional<std::string_view> base,
                           std::optional<std::string_view> ours, std::optional<std::string_view> theirs) {
  using C = StructuralCase;
  if (ours && theirs) {
    if (*ours == *theirs) return settled(C::Converged, true, ours, "both sides converged on the same content");
    if (!base) return merge_textual_or_binary(path, "", *ours, *theirs);
    if (*base == *ours) return settled(C::TheirsOnly, true, theirs, "only theirs changed; ours matches base");
    if (*base == *theirs) return settled(C::OursOnly, true, ours, "only ours changed; theirs matches base");
    return merge_textual_or_binary(path, *base, *ours, *theirs);
  }
  if (ours) {
    if (!base) return settled(C::OursAdded, true, ours, "only ours added the file");
    if (*base == *ours) return settled(C::TheirsDeletedOursUnchanged, true, std::nullopt, "theirs deleted; ours unchanged");
    return settled(C::TheirsDeletedOursModified, false, std::nullopt, "theirs deleted the file; ours modified it");
  }
  if (!theirs) return settled(C::BothDeleted, true, std::nullopt, "both sides deleted the file");
  if (!base) return settled(C::TheirsAdded, true, theirs, "only theirs added the file");
  if (*base == *theirs) return settled(C::OursDeletedTheirsUnchanged, true, std::nullopt, "ours deleted; theirs unchanged");
  return settled(C::OursDeletedTheirsModified, false, std::nullopt, "ours deleted the file; theirs modified it");
}

FileMerge merge_textual_or_binary(std::string_view path, std::string_view base, std::string_view ours,
                                  std::string_view theirs) {
  bool binary = is_binary(base) || is_binary(ours) || is_binary(theirs);
  if (!binary && utf8::is_valid(base) && utf8::is_valid(ours) && utf8::is_valid(theirs)) {
    FileMerge out;
    ThreeWayMerge merge = merge_three_way(path, base, ours, theirs);
    // The merged text goes out conflicted or not: the conflict blocks are what the user, the
    // merge tool and the resolver work on, and an absent content would delete the file.
    out.merged = merge.merged_text;
    out.clean = merge.clean;
    if (merge.clean) {
      auto applied = std::count_if(merge.hunks.begin(), merge.hunks.end(),
                                   [](const MergeHunk& h) { return is_auto_class(h.conflict_class); });
      out.description = fmt::format("semantic three-way merge: {} auto-applied hunks", applied);
    } else {
      auto manual = std::count_if(merge.hunks.begin(), merge.hunks.end(),
                                  [](const MergeHunk& h) { return h.resolution.kind == ResolutionKind::Manual; });
      out.description = fmt::format("semantic three-way merge: {} manual hunks remain", manual);
    }
    out.three_way = std::move(merge);
    return out;
  }

  std::string_view kind = binary ? "binary" : "non-UTF-8 text";
  FileMerge out;
  if (base == ours) {
    out = settled(StructuralCase::TheirsOnly, true, theirs, fmt::format("{}: only theirs changed", kind));
  } else if (base == theirs) {
    out = settled(StructuralCase::OursOnly, true, ours, fmt::format("{}: only ours changed", kind));
  } else {
    out.description = fmt::format("{} content diverged on both sides", kind);
    out.clean = false;
  }
  return out;
}

}  // namespace vornelith::semantic_merge

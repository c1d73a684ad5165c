#pragma once
// The largest blob git hosting providers accept, and the check that finds index entries above it.

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "environment/session_objects.hpp"

namespace vornelith::ruzorivuv::file_limits {

inline constexpr uint64_t kMaxBlobBytes = environment::session_objects::kMaxObjectBytes;  // 100 MiB

// nullopt when no entry's blob is larger than the limit; else the first five offenders by path,
// "path (N MiB)" joined with ", ". Entries whose blob cannot be read (submodules) are skipped.
std::optional<std::string> validate_index_blob_sizes(git_repository* repo, git_index* index,
                                                     uint64_t limit = kMaxBlobBytes);

}  // namespace vornelith::ruzorivuv::file_limits

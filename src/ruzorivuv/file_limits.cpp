#include "ruzorivuv/file_limits.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "environment/git2.hpp"

namespace vornelith::ruzorivuv::file_limits {

std::optional<std::string> validate_index_blob_sizes(git_repository* repo, git_index* index, uint64_t limit) {
  git_odb* raw = nullptr;
  environment::git2_check(git_repository_odb(&raw, repo), "Failed to open the object database");
  environment::OdbPtr odb(raw);
  std::vector<std::pair<std::string, uint64_t>> big;
  size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    // The header gives the size without inflating the blob.
    if (git_odb_read_header(&size, &type, odb.get(), &e->id) != 0 || type != GIT_OBJECT_BLOB) continue;
    if (size > limit) big.emplace_back(utf8::to_valid(e->path), size);
  }
  if (big.empty()) return std::nullopt;
  std::sort(big.begin(), big.end());
  std::string out;
  for (size_t i = 0; i < big.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += fmt::format("{} ({} MiB)", big[i].first, big[i].second / 1'048'576);
  }
  return out;
}

}  // namespace vornelith::ruzorivuv::file_limits

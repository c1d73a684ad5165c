#pragma once
// The two repository reads the project document needs. They sit here, over libgit2, until the
// git service owns them; callers should not grow this into a second git service.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <git2.h>

namespace vornelith::project_config {

struct DevProdBranches {
  std::string development;
  std::optional<std::string> production;
  bool operator==(const DevProdBranches&) const = default;
};

// The bytes of `file_path` in the tree of the commit that `ref` names, in the repository at
// exactly `repo_path`. Nothing when the repository or the ref does not resolve, the object does
// not peel to a commit, or the path is not a file in that tree. Throws Error (code "git") when
// the tree or the blob cannot be read, or the blob is larger than `max_bytes`.
std::optional<std::string> read_file_from_ref(const std::filesystem::path& repo_path, const std::string& ref,
                                              const std::string& file_path,
                                              std::optional<size_t> max_bytes = std::nullopt);
// The same in an open repository (callers reading several refs open it once).
std::optional<std::string> read_file_from_ref(git_repository* repo, const std::string& ref,
                                              const std::string& file_path,
                                              std::optional<size_t> max_bytes = std::nullopt);

// The first of "develop", "dev", "main", "master" that exists (else "main"), and the first of
// "production", "prod", "main", "master" that exists and differs from it (else none). A name
// exists as a local branch or as a branch of the remote origin. Cannot fail.
DevProdBranches detect_default_branches(git_repository* repo);

}  // namespace vornelith::project_config

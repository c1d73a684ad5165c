#pragma once
// Finding and reading a repository's project document, and the development and production
// branches that follow from it. Every call reads afresh: no lock, no cache.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project_config/config_branch.hpp"
#include "project_config/project_config.hpp"

namespace vornelith::project_config {

// The document comes from the repository's remote, so its size is bounded.
inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;

// The worktree's `.vorn/project.yaml` when it exists (its failures are errors), else the copy on
// the local configuration branch (its failures mean no document), else nothing. Throws Error
// (code "config"): "Failed to read project config: ..." or "Failed to parse project config: ...".
std::optional<ProjectConfig> load_project_config(const std::filesystem::path& dir);
// The same, with no document replaced by ProjectConfig::default_document().
ProjectConfig load_project_config_or_default(const std::filesystem::path& dir);

// The configured branches, completed by detection in the repository (no repository: "main" and
// no production branch). An unreadable document counts as none. Cannot fail.
DevProdBranches resolve_dev_prod_branches(const std::filesystem::path& dir);
// The development branch, then the production branch when there is one that differs from it.
std::vector<std::string> managed_base_branches(const std::filesystem::path& dir);

}  // namespace vornelith::project_config

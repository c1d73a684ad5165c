#pragma once
// Fitting a project repository for the system: the per-repository log directory is kept out of
// git through the repository's own exclude file (shared by all its linked worktrees).

#include <filesystem>

namespace vornelith::domain {

// The excluded entry, one line of .git/info/exclude.
inline constexpr const char* kLogsExcludeEntry = ".vorn/logs/";

// Adds ".vorn/logs/" to the repository's .git/info/exclude unless a line already holds it. A
// linked worktree or submodule (".git" a "gitdir:" file) writes its main repository's exclude.
// Never fails: problems are logged at Warn level and the repository is left as it was.
void ensure_git_exclude(const std::filesystem::path& repo_path);

}  // namespace vornelith::domain

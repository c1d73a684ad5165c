/*
 * Puts the logs directory into the repository's exclude file before opening it, so that git does
 * not list the logs as untracked.
 */
#include "session/environment_logs.hpp"

#include "common/log.hpp"
#include "projects/project_repository.hpp"

namespace vornelith::session {

process::LogsDir prepare_logs_dir(const std::filesystem::path& worktree) {
  projects::ensure_git_exclude(worktree);
  auto dir = process::open_worktree_logs_dir(worktree);
  log::get("vornelith::domain")->info("Prepared logs directory: {}", dir.path.string());
  return dir;
}

}  // namespace vornelith::session

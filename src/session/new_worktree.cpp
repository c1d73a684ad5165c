// What git does not carry onto a new worktree: the project's stored files, tool-manager trust,
// init commands and skills; and the re-encoding of a session's older recording payloads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include <cstring>
#include <optional>
#include <set>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "project_config/loading.hpp"
#include "ruzorivuv/payload_recompact.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace {

auto logger() { return log::get("vornelith::session"); }

std::mutex& migrations_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& migrations_in_flight() {
  static std::set<std::string> s;
  return s;
}

enum class SeedResult { Written, Skipped, Failed };

// Writes `content` at `pattern` beneath the directory `root_fd` without following any link: every
// parent is opened with O_NOFOLLOW (made when missing) and the file is created exclusively, so an
// existing entry, a link (dangling too) or a linked parent leaves the row unwritten.
SeedResult seed_one(int root_fd, const std::string& pattern, std::string_view content, std::string& error) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= pattern.size()) {
    auto end = pattern.find('/', start);
    auto part = pattern.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.empty()) return SeedResult::Skipped;
  std::optional<fs::UniqueFd> dir;
  dir.emplace(::dup(root_fd));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(dir->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      ::mkdirat(dir->get(), parts[i].c_str(), 0777);  // a failure shows in the open below
      fd = ::openat(dir->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return SeedResult::Skipped;
      error = std::strerror(errno);
      return SeedResult::Failed;
    }
    dir.emplace(fd);
  }
  const auto& name = parts.back();
  int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP) return SeedResult::Skipped;
    error = std::strerror(errno);
    return SeedResult::Failed;
  }
  fs::UniqueFd file(fd);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      ::unlinkat(dir->get(), name.c_str(), 0);
      return SeedResult::Failed;
    }
    off += static_cast<size_t>(n);
  }
  return SeedResult::Written;
}

}  // namespace

void SessionManager::seed_worktree_from_db(const std::string& project_id, const std::filesystem::path& worktree) {
  std::vector<db::CopyPatternFile> files;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) {
      logger()->warn("seed_worktree_from_db: database not initialized");
      return;
    }
    try {
      files = db::get_all_copy_pattern_files_with_content(*database_->database, project_id);
    } catch (const std::exception& e) {
      logger()->warn("seed_worktree_from_db: failed to load files: {}", e.what());
      return;
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.pattern < b.pattern; });
  fs::UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& f : files) {
    if (f.pattern.find("..") != std::string::npos || f.pattern.starts_with("/")) continue;
    if (root.get() < 0) {
      logger()->warn("Failed to seed {} in worktree: {}", f.pattern, "worktree cannot be opened");
      continue;
    }
    std::string error;
    const std::string_view content(reinterpret_cast<const char*>(f.content.data()), f.content.size());
    // A named handle, not temporaries inside the cases: clang 14's AddressSanitizer misreports
    // those as stack-use-after-scope.
    const auto sink = logger();
    switch (seed_one(root.get(), f.pattern, content, error)) {
      case SeedResult::Written: sink->info("Seeded {} in worktree from DB", f.pattern); break;
      case SeedResult::Failed: sink->warn("Failed to seed {} in worktree: {}", f.pattern, error); break;
      case SeedResult::Skipped: break;
    }
  }
}

void SessionManager::run_post_create_tasks(const std::string& session_id, const std::string& project_id,
                                           const std::filesystem::path& repo, const std::filesystem::path& worktree) {
  seed_worktree_from_db(project_id, worktree);
  trust_worktree(session_id, worktree, repo);
  spawn_init_commands(session_id, repo, worktree);
  spawn_skills_install(session_id, worktree);
}

void run_post_create_tasks_for_new_worktree(state::AppState& state, SessionManager& manager,
                                            const SessionInfo& session,
                                            const std::optional<std::filesystem::path>& worktree) {
  if (!worktree) {
    logger()->warn("session {}: skipping post-create setup because no worktree path was materialized", session.id);
    return;
  }
  std::string path;
  try {
    const auto db = state.database();
    try {
      path = db::get_project(db, session.project_id).path;
    } catch (const std::exception& e) {
      logger()->warn("session {}: skipping post-create setup because project {} could not be loaded: {}", session.id,
                     session.project_id, e.what());
      return;
    }
  } catch (const std::exception&) {
    logger()->warn("session {}: skipping post-create setup because database is not initialized", session.id);
    return;
  }
  manager.run_post_create_tasks(session.id, session.project_id, path, *worktree);
}

bool SessionManager::maybe_spawn_recording_payload_migration(const std::filesystem::path& home,
                                                             const std::optional<std::string>& clone_url,
                                                             const std::string& short_sid) {
  if (!clone_url || clone_url->empty()) return false;
  const auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(home, *clone_url);
  if (!bare) return false;
  {
    std::lock_guard lock(migrations_mutex());
    if (!migrations_in_flight().insert(short_sid).second) return false;
  }
  const auto worktree = home / "w" / short_sid;
  auto migrate = recording_migration_;
  tasks_->spawn([bare = *bare, worktree, short_sid, migrate] {
    std::optional<size_t> moved;
    std::string error;
    try {
      moved = migrate ? migrate(bare, worktree, short_sid)
                      : ruzorivuv::vorn::migrate_session_recording_payloads(bare, worktree, short_sid);
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      std::lock_guard lock(migrations_mutex());
      migrations_in_flight().erase(short_sid);
    }
    if (!moved) {
      logger()->warn("recording payload migration failed for session {}: {}", short_sid, error);
    } else if (*moved > 0) {
      logger()->info("recording payload migration: recompacted {} payload ref(s) for session {}", *moved, short_sid);
    }
  });
  return true;
}

}  // namespace vornelith::session

// The start-up sweep of worktree directories that belong to no live session: the projects'
// worktrees under the manager's base directory, then the store's under <home>/w. A session is
// live while its row is neither closed nor soft-deleted; the rows decide, not the registry (a
// failed load or a row skipped for its agent type must not cost a session its worktree), and
// without them nothing is swept. Links are never followed.

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <optional>
#include <unordered_set>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_cli.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session {

namespace stdfs = std::filesystem;

namespace {

auto logger() { return log::get("vornelith::session"); }

std::string name_text(const stdfs::path& p) { return utf8::to_valid(p.filename().string()); }

// A real directory (a link to one is not).
bool is_plain_directory(const stdfs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec) && !ec;
}

}  // namespace

namespace cleanup_orphan_worktrees {

// Appends every bare repository (a directory holding a file "HEAD" and a directory "worktrees")
// found below `dir`, without descending into one or following a link.
void collect(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!is_plain_directory(entry)) continue;
    std::error_code head_ec, wt_ec;
    auto head = stdfs::symlink_status(entry.path() / "HEAD", head_ec);
    auto worktrees = stdfs::symlink_status(entry.path() / "worktrees", wt_ec);
    if (!head_ec && stdfs::is_regular_file(head) && !wt_ec && stdfs::is_directory(worktrees)) {
      out.push_back(entry.path());
    } else {
      collect(entry.path(), out);
    }
  }
}

}  // namespace cleanup_orphan_worktrees

void SessionManager::cleanup_orphan_worktrees() {
  // The live sessions are read after the directories are listed: a session's row and registry
  // entry come before its worktree, so one made while the sweep runs (a session created as the
  // program starts) is never taken for an orphan.
  auto read_live = [&]() -> std::optional<std::unordered_set<std::string>> {
    std::unordered_set<std::string> live;
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return std::nullopt;
    try {
      for (const auto& row :
           database_->database->query("SELECT id FROM sessions_v2 WHERE status != 'closed' AND deleted_at IS NULL")) {
        live.insert(row.get<std::string>("id"));
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to read live sessions for orphan cleanup; nothing swept: {}", e.what());
      return std::nullopt;
    }
    // A session the registry holds is never swept either, row or not.
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, info] : sessions_) live.insert(id);
    return live;
  };
  std::vector<db::Project> projects;
  {
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return;
    try {
      projects = db::list_projects(*database_->database);
    } catch (const std::exception& e) {
      logger()->warn("Failed to list projects for orphan cleanup: {}", e.what());
      return;
    }
  }
  struct Candidate {
    std::string session_id;
    const db::Project& project;
  };
  std::vector<Candidate> candidates;
  for (const auto& project : projects) {
    std::error_code ec;
    stdfs::directory_iterator it(base_dir_ / "worktrees" / project.id, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_plain_directory(*it)) candidates.push_back({name_text(it->path()), project});
    }
  }
  auto live = read_live();
  if (!live) return;
  for (const auto& [session_id, project] : candidates) {
    if (live->count(session_id)) continue;
    logger()->info("Found orphan worktree for session {} in project {}", session_id, project.name);
    logger()->info("Cleaning up orphan worktree for session {}", session_id);
    cleanup_session_worktree(session_id, project.id, std::nullopt, false, false);
  }

  const auto home = ruzorivuv::repo_path::vornelith_home();
  const auto w = home / "w";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(w, ec))) return;
  std::vector<stdfs::path> listed;
  {
    stdfs::directory_iterator it(w, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_plain_directory(*it) && is_short_sid(name_text(it->path()))) listed.push_back(it->path());
    }
  }
  live = read_live();
  if (!live) return;
  std::unordered_set<std::string> live_sids;
  for (const auto& id : *live) live_sids.insert(short_sid_for_session_id(id));
  std::vector<stdfs::path> bares;
  cleanup_orphan_worktrees::collect(home / "repos", bares);
  std::vector<stdfs::path> found;
  for (const auto& dir : listed) {
    const std::string name = name_text(dir);
    if (live_sids.count(name)) continue;
    logger()->info("Found orphan substrate worktree: {}", name);
    found.push_back(dir);
  }
  for (const auto& dir : found) {
    const std::string name = name_text(dir);
    bool done = false;
    for (const auto& bare : bares) {
      std::error_code exists_ec;
      if (!stdfs::exists(stdfs::symlink_status(bare / "worktrees" / name, exists_ec))) continue;
      try {
        ruzorivuv::worktree::cleanup_session_worktree(bare, home, name);
        done = true;
        break;
      } catch (const std::exception& e) {
        logger()->warn("ruzorivuv orphan worktree prune via {} failed for {}: {}", bare.string(), name,
                       environment::redact_urls_in_text(e.what()));
      }
    }
    if (done) continue;
    std::error_code rm_ec;
    if (stdfs::exists(stdfs::symlink_status(dir, rm_ec))) {
      stdfs::remove_all(dir, rm_ec);
      if (rm_ec) logger()->warn("ruzorivuv orphan worktree dir remove failed for {}: {}", dir.string(), rm_ec.message());
    }
  }
}

}  // namespace vornelith::session

// The start-up sweep of worktree directories that belong to no live session: the projects'
// worktrees under the manager's base directory, then the store's under <home>/w. A session is
// live while its row is neither closed nor soft-deleted; the rows decide, not the registry (a
// failed load or a row skipped for its agent type must not cost a session its worktree), and
// without them nothing is swept. Links are never followed.
//
// The store home is shared by every installation of the program on the account (each with a data
// directory and database of its own): a store worktree goes only when its session's row here says
// it ended (its changes kept as a WIP capture first; one holding a repository nested in it stays,
// as no capture keeps that) or when no store names the session; one a
// store names that this database does not hold is another installation's and stays. Each removal
// and each worktree kept for that is told in the log.

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/session_ids.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_door.hpp"
#include "environment/git_service.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_git.hpp"
#include "ruzorivuv/wip.hpp"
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

bool names_session(const stdfs::path& bare, const std::string& short_sid) {
  environment::git2_init();
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, bare.c_str()) != 0) return true;
  environment::RepoPtr store(raw);
  return environment::store_objects::has_own_refs(store.get(), short_sid);
}

std::optional<std::string> nested_repository(const stdfs::path& worktree) {
  ruzorivuv::store_git::RepoPtr repo;
  if (int rc = ruzorivuv::store_git::open_exact(worktree, repo); rc < 0)
    throw std::runtime_error(environment::git2_message(rc));
  std::optional<std::string> found;
  environment::git_door::worktree_step(repo.get(),
                                       [&](git_repository* step) { found = environment::nested_repository(step); });
  return found;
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
  // The sessions whose rows say they ended, by short id.
  struct Ended {
    std::string id;
    bool deleted = false;
  };
  auto read_ended = [&]() -> std::optional<std::unordered_map<std::string, Ended>> {
    std::unordered_map<std::string, Ended> out;
    std::shared_lock slot(database_->mutex);
    if (!database_->database) return std::nullopt;
    try {
      for (const auto& row : database_->database->query(
               "SELECT id, deleted_at IS NOT NULL AS deleted FROM sessions_v2 WHERE status = 'closed' OR deleted_at IS "
               "NOT NULL")) {
        const auto id = row.get<std::string>("id");
        out[short_sid_for_session_id(id)] = {id, row.get<bool>("deleted")};
      }
    } catch (const std::exception& e) {
      logger()->warn("Failed to read ended sessions for orphan cleanup; nothing swept: {}", e.what());
      return std::nullopt;
    }
    return out;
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
  // The sessions this database holds that are no longer live: their worktrees are this
  // installation's to remove. Another installation of the program with the same store home (its
  // own data directory) holds sessions this one never heard of.
  auto ended = read_ended();
  if (!ended) return;
  std::unordered_set<std::string> live_sids;
  for (const auto& id : *live) live_sids.insert(short_sid_for_session_id(id));
  std::vector<stdfs::path> bares;
  cleanup_orphan_worktrees::collect(home / "repos", bares);
  for (const auto& dir : listed) {
    const std::string name = name_text(dir);
    if (live_sids.count(name)) continue;
    // The stores that name the session: by refs of its own, or by its worktree's entry.
    std::vector<stdfs::path> with_refs, with_entry;
    for (const auto& bare : bares) {
      if (cleanup_orphan_worktrees::names_session(bare, name)) with_refs.push_back(bare);
      std::error_code entry_ec;
      if (stdfs::exists(stdfs::symlink_status(bare / "worktrees" / name, entry_ec))) with_entry.push_back(bare);
    }
    const auto known = ended->find(name);
    if (known == ended->end() && (!with_refs.empty() || !with_entry.empty())) {
      logger()->info(
          "Kept the worktree {} of session {}: the store {} names it, and this program's database does not hold it "
          "(another installation's)",
          utf8::to_valid(dir.string()), name,
          utf8::to_valid((with_refs.empty() ? with_entry : with_refs).front().string()));
      continue;
    }
    std::string why = known == ended->end()         ? "no store names its session"
                      : known->second.deleted        ? fmt::format("its session {} is deleted here", known->second.id)
                                                     : fmt::format("its session {} is closed here", known->second.id);
    if (known != ended->end() && !with_refs.empty()) {
      // What the worktree holds beyond its line is kept on it first (under the session's walls
      // when it is sandboxed, as every step reading its worktree); a worktree whose changes
      // cannot be kept stays, and so does one holding a repository of its own, whose history and
      // changes a capture does not keep.
      try {
        if (auto nested = cleanup_orphan_worktrees::nested_repository(dir)) {
          logger()->info("Kept the worktree {} of session {}: it holds the repository {}, which no capture keeps",
                         utf8::to_valid(dir.string()), name, utf8::to_valid(*nested));
          continue;
        }
        if (auto wip = ruzorivuv::worktree::capture_wip(home, name, std::string("before its worktree was removed"),
                                                        std::nullopt))
          why += fmt::format("; its changes are kept as WIP {}", environment::oid_to_hex(wip->commit));
      } catch (const std::exception& e) {
        logger()->warn("Kept the worktree {} of session {}: its changes could not be kept as WIP first: {}",
                       utf8::to_valid(dir.string()), name, environment::redact_urls_in_text(e.what()));
        continue;
      }
    }
    bool done = false;
    for (const auto& bare : with_entry) {
      try {
        ruzorivuv::worktree::cleanup_session_worktree(bare, home, name);
        done = true;
        break;
      } catch (const std::exception& e) {
        logger()->warn("ruzorivuv orphan worktree prune via {} failed for {}: {}", bare.string(), name,
                       environment::redact_urls_in_text(e.what()));
      }
    }
    if (!done) {
      std::error_code rm_ec;
      if (stdfs::exists(stdfs::symlink_status(dir, rm_ec))) {
        stdfs::remove_all(dir, rm_ec);
        if (rm_ec) {
          logger()->warn("ruzorivuv orphan worktree dir remove failed for {}: {}", dir.string(), rm_ec.message());
          continue;
        }
      }
    }
    logger()->info("Removed the worktree {} of session {}: {}", utf8::to_valid(dir.string()), name, why);
  }
}

}  // namespace vornelith::session

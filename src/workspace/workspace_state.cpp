#include "workspace/workspace_state.hpp"

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/session_capture.hpp"
#include "workspace/workspace_status.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::workspace {

namespace stdfs = std::filesystem;

namespace {

// Whether the session manager (when there is one) says the session is closed.
bool closed(const state::AppState& app, const std::string& session_id) {
  std::shared_ptr<session::SessionManager> manager;
  {
    std::lock_guard lock(app.session_service_slot->mutex);
    manager = app.session_service_slot->manager;
  }
  return manager && manager->is_session_closed(session_id);
}

}  // namespace

std::vector<db::SessionCheckpointRow> list_session_checkpoints_for_state(const state::AppState& app,
                                                                         const std::string& session_id,
                                                                         std::optional<size_t> limit) {
  // A review worktree is refused by the requirement; asked only then, as it reads the same HEAD.
  stdfs::path worktree;
  try {
    worktree = require_ruzorivuv_worktree(app, session_id);
  } catch (const std::exception&) {
    if (is_pr_only_review_worktree_for_session_id(app, session_id)) return {};
    throw;
  }
  return ruzorivuv_list_session_checkpoints(worktree, session_id, limit);
}

codec::Json session_workspace_status(const state::AppState& app, const std::string& session_id) {
  if (closed(app, session_id)) return empty_workspace_status();
  const std::string sid = short_sid_of(session_id);
  stdfs::path location = ruzorivuv::worktree::session_worktree_path(ruzorivuv::repo_path::vornelith_home(), sid);
  if (is_review_worktree_path(location, sid)) return git_status_for_review_worktree(location);
  stdfs::path worktree = require_ruzorivuv_worktree(app, session_id);
  return git_status_for_ruzorivuv_worktree(worktree, sid);
}

codec::Json workspace_diff_for_state(const state::AppState& app, const std::string& session_id,
                                     const std::string& file_path, const std::optional<std::string>& mode) {
  if (closed(app, session_id)) return codec::Json::object();
  stdfs::path worktree = require_ruzorivuv_worktree(app, session_id);
  return ruzorivuv_workspace_diff(worktree, file_path, mode);
}

std::optional<std::string> read_session_published_oid_for_session(const db::Database& db,
                                                                  const session_services::SessionInfo& session) {
  std::optional<db::Project> project;
  try {
    project = db::get_project(db, session.project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!project->clone_url || project->clone_url->empty()) return std::nullopt;
  auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *project->clone_url);
  if (!bare) return std::nullopt;
  return read_session_published_oid_from_bare(*bare, short_sid_of(session.id));
}

std::optional<std::string> session_published_oid(const state::AppState& app, const std::string& session_id) {
  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock lock(app.session_manager->mutex);
    if (!app.session_manager->manager) return std::nullopt;
    session = app.session_manager->manager->get_session(session_id);
  }
  if (!session) return std::nullopt;
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  return read_session_published_oid_for_session(*app.database_slot->database, *session);
}

std::string read_workspace_status_diff(const state::AppState& app, const std::string& session_id) {
  stdfs::path worktree = require_ruzorivuv_worktree(app, session_id);
  ProcessOptions options;
  try {
    // The worktree's links are the agent's to write: git gets its layout named by the door.
    auto door = environment::git_door::program_run(worktree);
    for (const char* arg : {"git", "-C"}) options.argv.emplace_back(arg);
    options.argv.push_back(worktree.string());
    for (auto& arg : door.command({"diff", "HEAD", "--", ".", ":(exclude).vorn", ":(exclude).vorn/**"}))
      options.argv.push_back(std::move(arg));
    options.env = std::move(door.env);
    options.env.insert_or_assign("VORNELITH_GIT_SHIM_INVOKED", std::optional<std::string>(std::string(1, '1')));
    // Ended with the program by SIGTERM: the index.lock a diff refreshing the index holds goes
    // with it rather than refusing the agent's next `git add`.
    options.at_our_end = ProcessOptions::AtOurEnd::Term;
    // Under the session's walls when it is sandboxed: git, and any filter it runs, reads no more
    // than the agent could.
    ProcessResult result;
    environment::git_door::program_step(worktree, [&](bool) { result = run_process(options); });
    if (!result.success()) return {};
    return utf8::to_valid(result.out);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vornelith::workspace

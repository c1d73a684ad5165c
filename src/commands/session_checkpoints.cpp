#include "commands/session_checkpoints.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "db/project_entities.hpp"
#include "domain/session_events.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "session/session_manager.hpp"
#include "workspace/restore.hpp"
#include "workspace/workspace_state.hpp"
#include "workspace/workspace_status.hpp"
#include "workspace/worktree_access.hpp"

namespace vornelith::commands::sessions {

namespace {

using codec::Json;

std::string last_git_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

Json list_session_checkpoints(state::AppState& app, std::string session_id, std::optional<int64_t> limit) {
  // A negative limit cuts nothing.
  std::optional<size_t> cut;
  if (limit && *limit >= 0) cut = static_cast<size_t>(*limit);
  return codec::encode(workspace::list_session_checkpoints_for_state(app, session_id, cut));
}

Json get_checkpoint_file_diff(state::AppState& app, std::string session_id, std::string checkpoint_id,
                              std::string file_path, std::optional<std::string> mode) {
  const auto worktree = workspace::require_ruzorivuv_worktree(app, session_id);
  return workspace::ruzorivuv_checkpoint_file_diff(worktree, checkpoint_id, file_path, mode);
}

Json get_checkpoint_diff_summary(state::AppState& app, std::string session_id, std::string checkpoint_id) {
  const auto worktree = workspace::require_ruzorivuv_worktree(app, session_id);
  return workspace::ruzorivuv_checkpoint_diff_summary(worktree, checkpoint_id);
}

Json restore_session_checkpoint(state::AppState& app, std::string session_id, std::string checkpoint_id) {
  workspace::require_ruzorivuv_worktree(app, session_id);
  // 1 to 40 hex digits; a shorter run stands for the id that continues with zeros.
  environment::git2_init();
  git_oid target{};
  if (git_oid_fromstrn(&target, checkpoint_id.data(), checkpoint_id.size()) < 0) {
    throw Error::invalid_operation(
        fmt::format("Ruzorivuv checkpoint id must be a commit OID; got {}: {}", checkpoint_id, last_git_error()));
  }
  auto context = workspace::prepare_restore_context_for_target(checkpoint_id, app, session_id, target);
  auto result = workspace::run_restore_session_checkpoint_with_events(std::move(context), app, session_id);
  if (result.status != "base-update-required") {
    events::emit_event(*app.events, domain::kSessionCheckpointRestored,
                       domain::SessionCheckpointRestoredPayload{session_id, result.checkpoint_id});
  }
  return codec::encode(result);
}

// The tip of the base branch in the project's store: the local branch, else origin's.
git_oid base_tip_in_store(state::AppState& app, const std::string& session_id) {
  const auto session = app.session_service()->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  if (!session->base_branch || session->base_branch->empty()) {
    throw Error::invalid_operation(fmt::format("Session {} has no base_branch; restore-to-base needs one", session_id));
  }
  const std::string& base = *session->base_branch;
  std::optional<std::string> clone_url;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) throw Error::internal("Database not initialized");
    try {
      clone_url = db::get_project(*app.database_slot->database, session->project_id).clone_url;
    } catch (const std::exception&) {
      throw Error::not_found(fmt::format("Project {} not found", session->project_id));
    }
  }
  if (!clone_url || clone_url->empty()) {
    throw Error::invalid_operation(fmt::format(
        "Project {} has no clone URL; restore requires a Git-backed repository", session->project_id));
  }
  const auto bare = ruzorivuv::repo_path::bare_repo_path_from_url(ruzorivuv::repo_path::vornelith_home(), *clone_url);
  if (!bare) throw Error::invalid_operation(fmt::format("Could not derive bare repo path from clone URL {}", *clone_url));
  environment::git2_init();
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, bare->c_str()) < 0) {
    throw Error::internal(fmt::format("bare repo open failed: {}", last_git_error()));
  }
  environment::RepoPtr repo(raw);
  git_oid tip{};
  if (git_reference_name_to_id(&tip, repo.get(), ("refs/heads/" + base).c_str()) == 0) return tip;
  if (git_reference_name_to_id(&tip, repo.get(), ("refs/remotes/origin/" + base).c_str()) == 0) return tip;
  throw Error::not_found(fmt::format("Base branch {} not found in bare repo: {}", base, last_git_error()));
}

void restore_session_to_base(state::AppState& app, std::string session_id) {
  workspace::require_ruzorivuv_worktree(app, session_id);
  const git_oid tip = base_tip_in_store(app, session_id);
  auto context = workspace::prepare_restore_context_for_target(environment::oid_to_hex(tip), app, session_id, tip);
  workspace::run_restore_session_checkpoint_with_events(std::move(context), app, session_id);
  workspace::persist_current_checkpoint_mirror(app, session_id, std::nullopt);
  events::emit_event(*app.events, domain::kSessionCheckpointRestored,
                     domain::SessionCheckpointRestoredPayload{session_id, std::nullopt});
}

}  // namespace

void register_session_checkpoint_commands(CommandTable& table) {
  table.add("list_session_checkpoints", list_session_checkpoints, {"session_id", "limit"});
  table.add("get_checkpoint_file_diff", get_checkpoint_file_diff, {"session_id", "checkpoint_id", "file_path", "mode"});
  table.add("get_checkpoint_diff_summary", get_checkpoint_diff_summary, {"session_id", "checkpoint_id"});
  table.add("restore_session_checkpoint", restore_session_checkpoint, {"session_id", "checkpoint_id"});
  table.add("restore_session_to_base", restore_session_to_base, {"session_id"});
}

}  // namespace vornelith::commands::sessions

#include "session/picker_api.hpp"

#include "session/session_runtime.hpp"

namespace vornelith::session {

std::optional<session_services::SessionInfo> PickerSessionManager::get_session(const std::string& id) const {
  return manager_->get_session(id);
}

void PickerSessionManager::persist_session(const session_services::SessionInfo& session) {
  manager_->persist_session(session);
}

void PickerSessionManager::insert_session(const session_services::SessionInfo& session) {
  manager_->insert_session(session);
}

void PickerSessionManager::initialize_session_transactional_state(const std::string& id) {
  manager_->initialize_session_transactional_state(id);
}

std::filesystem::path PickerSessionManager::project_path_for_session(const std::string& session_id) const {
  return manager_->project_path_for_session(session_id);
}

bool PickerSessionManager::maybe_spawn_recording_payload_migration(const std::filesystem::path& home,
                                                                   const std::optional<std::string>& clone_url,
                                                                   const std::string& short_sid) {
  return manager_->maybe_spawn_recording_payload_migration(home, clone_url, short_sid);
}

bool PickerSessionManager::is_session_closed(const std::string& id) const { return manager_->is_session_closed(id); }

std::optional<std::filesystem::path> PickerSessionManager::refresh_pr_review_worktree_if_needed(const std::string& id) {
  return manager_->refresh_pr_review_worktree_if_needed(id);
}

session_services::SessionResponse PickerSessionManager::restore_deleted_session(state::AppState& app,
                                                                     const std::string& session_id) {
  return session_runtime::restore_session_for_state(app, session_id);
}

void PickerSessionManager::run_post_create_tasks_for_new_worktree(state::AppState& app,
                                                                  const session_services::SessionInfo& session,
                                                                  const std::optional<std::filesystem::path>& worktree) {
  session::run_post_create_tasks_for_new_worktree(app, *manager_, session, worktree);
}

std::vector<session_services::SessionInfo> PickerSessionManager::list_sessions() const {
  return manager_->list_sessions();
}

}  // namespace vornelith::session

#include "session/picker_api.hpp"

#include "session/session_runtime.hpp"

namespace vornelith::session {

domain::SessionInfo to_domain(const SessionInfo& s) {
  domain::SessionInfo d;
  d.id = s.id;
  d.cli_session_id = s.cli_session_id;
  d.agent_config_id = s.agent_config_id;
  d.agent_type = s.agent_type;
  d.environment_id = s.environment_id;
  d.project_id = s.project_id;
  d.status = std::string(status_text(s.status));
  d.model = s.model;
  d.title = s.title;
  d.branch_strategy_name = s.branch_strategy_name;
  d.subdomain = s.subdomain;
  if (s.assigned_port) d.assigned_port = *s.assigned_port;
  d.domain_active = s.domain_active;
  d.branch_name = s.branch_name;
  d.base_branch = s.base_branch;
  d.pr_url = s.pr_url;
  d.pr_number = s.pr_number;
  d.pr_state = s.pr_state;
  d.issue_id = s.issue_id;
  d.issue_url = s.issue_url;
  d.issue_title = s.issue_title;
  d.issue_tracker_type = s.issue_tracker_type;
  d.sandboxed = s.sandboxed;
  d.created_at = s.created_at;
  return d;
}

SessionInfo from_domain(const domain::SessionInfo& d) {
  SessionInfo s;
  s.id = d.id;
  s.cli_session_id = d.cli_session_id;
  s.agent_config_id = d.agent_config_id;
  s.agent_type = d.agent_type;
  s.environment_id = d.environment_id;
  s.project_id = d.project_id;
  s.status = d.status == "closed" ? SessionStatus::Closed : status_from_text(d.status);
  s.model = d.model;
  s.title = d.title;
  s.branch_strategy_name = d.branch_strategy_name;
  s.subdomain = d.subdomain;
  // Ports are allocated in 32-bit range; a larger stored value is not a port.
  if (d.assigned_port && *d.assigned_port >= INT32_MIN && *d.assigned_port <= INT32_MAX) {
    s.assigned_port = static_cast<int32_t>(*d.assigned_port);
  }
  s.domain_active = d.domain_active;
  s.branch_name = d.branch_name;
  s.base_branch = d.base_branch;
  s.pr_url = d.pr_url;
  s.pr_number = d.pr_number;
  s.pr_state = d.pr_state;
  s.issue_id = d.issue_id;
  s.issue_url = d.issue_url;
  s.issue_title = d.issue_title;
  s.issue_tracker_type = d.issue_tracker_type;
  s.sandboxed = d.sandboxed;
  s.created_at = d.created_at;
  return s;
}

std::optional<domain::SessionInfo> PickerSessionManager::get_session(const std::string& id) const {
  if (auto s = manager_->get_session(id)) return to_domain(*s);
  return std::nullopt;
}

void PickerSessionManager::persist_session(const domain::SessionInfo& session) {
  manager_->persist_session(from_domain(session));
}

void PickerSessionManager::insert_session(const domain::SessionInfo& session) {
  manager_->insert_session(from_domain(session));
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

domain::SessionResponse PickerSessionManager::restore_deleted_session(state::AppState& app,
                                                                     const std::string& session_id) {
  return session_runtime::restore_session_for_state(app, session_id);
}

void PickerSessionManager::run_post_create_tasks_for_new_worktree(state::AppState& app,
                                                                  const domain::SessionInfo& session,
                                                                  const std::optional<std::filesystem::path>& worktree) {
  session::run_post_create_tasks_for_new_worktree(app, *manager_, from_domain(session), worktree);
}

std::vector<domain::SessionInfo> PickerSessionManager::list_sessions() const {
  std::vector<domain::SessionInfo> out;
  for (const auto& info : manager_->list_sessions()) out.push_back(to_domain(info));
  return out;
}

}  // namespace vornelith::session

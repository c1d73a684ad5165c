#pragma once
// The session manager behind the narrow interface the store picker calls (the picker sits in a
// lower layer and cannot name the manager itself).

#include <memory>

#include "session_services/session_services.hpp"
#include "session/session_manager.hpp"

namespace vornelith::session {

class PickerSessionManager : public session_services::SessionManagerApi {
 public:
  explicit PickerSessionManager(std::shared_ptr<SessionManager> manager) : manager_(std::move(manager)) {}
  std::optional<session_services::SessionInfo> get_session(const std::string& id) const override;
  void persist_session(const session_services::SessionInfo& session) override;
  void insert_session(const session_services::SessionInfo& session) override;
  void initialize_session_transactional_state(const std::string& id) override;
  std::filesystem::path project_path_for_session(const std::string& session_id) const override;
  bool maybe_spawn_recording_payload_migration(const std::filesystem::path& home,
                                               const std::optional<std::string>& clone_url,
                                               const std::string& short_sid) override;
  bool is_session_closed(const std::string& id) const override;
  std::optional<std::filesystem::path> refresh_pr_review_worktree_if_needed(const std::string& id) override;
  session_services::SessionResponse restore_deleted_session(state::AppState& app, const std::string& session_id) override;
  std::vector<session_services::SessionInfo> list_sessions() const override;
  void run_post_create_tasks_for_new_worktree(state::AppState& app, const session_services::SessionInfo& session,
                                              const std::optional<std::filesystem::path>& worktree) override;

 private:
  std::shared_ptr<SessionManager> manager_;
};

}  // namespace vornelith::session

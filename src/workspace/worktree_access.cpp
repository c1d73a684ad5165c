#include "workspace/worktree_access.hpp"

#include "session_services/session_ruzorivuv.hpp"
#include "session_services/session_workspace.hpp"

namespace vornelith::workspace {

std::filesystem::path require_ruzorivuv_worktree(const state::AppState& app, const std::string& session_id) {
  state::AppState handle = app;
  return session_services::session_workspace::require_ruzorivuv_worktree(handle, session_id);
}

bool is_pr_only_review_worktree_for_session_id(const state::AppState&, const std::string& session_id) {
  return session_services::session_workspace::is_pr_only_review_worktree_for_session_id(session_id);
}

bool is_review_worktree_path(const std::filesystem::path& location, const std::string& short_sid) {
  return session_services::session_workspace::is_review_worktree_path(location, short_sid);
}

void push_session_refs(const state::AppState& app, const std::string& session_id, std::string_view label) {
  state::AppState handle = app;
  session_services::session_ruzorivuv::push_ruzorivuv_session_refs(handle, session_id, label);
}

}  // namespace vornelith::workspace

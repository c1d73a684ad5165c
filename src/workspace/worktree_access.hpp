#pragma once
// The session worktree look-ups of the session workspace module for services that hold the
// application state as const (a copy of the state is a second handle to the same state).

#include <filesystem>
#include <string>

#include "state/app_state.hpp"

namespace vornelith::workspace {

std::filesystem::path require_ruzorivuv_worktree(const state::AppState& app, const std::string& session_id);
bool is_pr_only_review_worktree_for_session_id(const state::AppState& app, const std::string& session_id);
bool is_review_worktree_path(const std::filesystem::path& location, const std::string& short_sid);

// Pushes the session's store refs to origin; the label names the calling flow. Never fails.
void push_session_refs(const state::AppState& app, const std::string& session_id, std::string_view label);

}  // namespace vornelith::workspace

#pragma once
// The session-level entries of the checkpoint listing and the workspace status and diffs: they
// find the session's worktree (materialising it when needed) and answer closed sessions without
// touching the disk.

#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/session_entities.hpp"
#include "session_services/session_services.hpp"
#include "state/app_state.hpp"

namespace vornelith::workspace {

// A review-only pull-request session has no checkpoints: the empty list, no repository opened.
std::vector<db::SessionCheckpointRow> list_session_checkpoints_for_state(const state::AppState& app,
                                                                         const std::string& session_id,
                                                                         std::optional<size_t> limit);

codec::Json session_workspace_status(const state::AppState& app, const std::string& session_id);
// An empty object for a closed session.
codec::Json workspace_diff_for_state(const state::AppState& app, const std::string& session_id,
                                     const std::string& file_path, const std::optional<std::string>& mode);

std::optional<std::string> read_session_published_oid_for_session(const db::Database& db,
                                                                  const session_services::SessionInfo& session);
std::optional<std::string> session_published_oid(const state::AppState& app, const std::string& session_id);

// `git diff HEAD` of the worktree without ".vorn", for the checkpoint-title prompt; the empty
// text when git fails.
std::string read_workspace_status_diff(const state::AppState& app, const std::string& session_id);

}  // namespace vornelith::workspace

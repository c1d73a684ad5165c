#include "commands/sessions.hpp"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agents/agent_pool.hpp"
#include "commands/session_branches.hpp"
#include "commands/session_create.hpp"
#include "commands/session_end.hpp"
#include "commands/session_checkpoints.hpp"
#include "commands/session_merge.hpp"
#include "commands/session_meta.hpp"
#include "commands/session_workspace.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_workspace.hpp"
#include "events/events.hpp"
#include "pty/agent_state.hpp"
#include "pty/pty_manager.hpp"
#include "session/picker_api.hpp"
#include "session/session_deletion.hpp"
#include "session/session_response.hpp"
#include "session/session_visibility.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands {

namespace sessions {

namespace layout = session::session_wm_layout;

std::optional<session_services::SessionResponse> get_session(state::AppState& app, const std::string& session_id) {
  const auto found = app.session_service()->get_session(session_id);
  if (!found) return std::nullopt;
  const auto& s = *found;
  std::optional<ruzorivuv::SessionMeta> meta;
  {
    session::session_visibility::MetaCache cache;
    std::shared_lock slot(app.database_slot->mutex);
    meta = session::session_visibility::resolve_session_meta(
        s, cache, app.database_slot->database ? &*app.database_slot->database : nullptr);
  }
  if (!meta && !(s.pr_number && session_services::session_workspace::is_pr_only_review_worktree_for_session_id(s.id))) {
    return std::nullopt;
  }
  session::session_response::ResponseRuntimeContext context;
  context.agent_available = app.agent_pool->is_agent_available(s.agent_config_id, s.agent_type);
  if (app.pty_manager) {
    if (auto state = app.pty_manager->get_state(s.id)) context.pty_state = std::string(pty::agent_state_to_string(*state));
  }
  context.worktree_status = "isolated";
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      const auto info = session_services::session_workspace::resolve_session_worktree_info(s);
      context.working_directory = info.worktree_path;
      context.worktree_status = info.worktree_status;
      context.worktree_path =
          session_services::session_workspace::env_worktree_path(*app.database_slot->database, s.environment_id);
    }
  }
  context.quarantined = session::session_visibility::compute_session_quarantined(app, s);
  context.closed = session::session_visibility::compute_session_closed(app, s);
  return session::session_response::build_response(s, meta ? &*meta : nullptr, context);
}

bool is_session_closed(state::AppState& app, const std::string& session_id) {
  std::shared_ptr<session::SessionManager> manager;
  try {
    manager = app.session_service();
  } catch (const std::exception&) {
    return false;
  }
  const auto s = manager->get_session(session_id);
  return s && session::session_visibility::compute_session_closed(app, *s);
}

void save_wm_layout_state(state::AppState& app, const std::string& session_id,
                          const layout::WMLayoutStateUpdate& update) {
  const auto row = layout::save_wm_layout_state(app.database(), session_id, update);
  events::emit_event(*app.events, session_services::kSessionsWmLayoutUpdated, row);
}

}  // namespace sessions

namespace {

using session::session_creation::CreateSessionRequest;

Json create_session(state::AppState& app, CreateSessionRequest request) {
  auto response = sessions::create_plain_session_response_for_state(app, request);
  events::emit_event(*app.events, session_services::kSessionsCreated, response);
  return codec::encode(response);
}

Json create_session_for_branch(state::AppState& app, sessions::CreateSessionForBranchRequest request) {
  auto response = sessions::create_branch_session_response_for_state(app, request);
  events::emit_event(*app.events, session_services::kSessionsCreated, response);
  return codec::encode(response);
}

Json create_session_for_pr(state::AppState& app, sessions::CreateSessionForPrRequest request) {
  auto response = sessions::create_pull_request_session_response_for_state(app, request);
  events::emit_event(*app.events, session_services::kSessionsCreated, response);
  return codec::encode(response);
}

Json fork_session_from_recording_time(state::AppState& app, std::string session_id, int64_t recording_abs_time_ms) {
  auto response = sessions::fork_session_from_recording_time_for_state(app, session_id, recording_abs_time_ms);
  events::emit_event(*app.events, session_services::kSessionsCreated, response);
  return codec::encode(response);
}

Json get_session(state::AppState& app, std::string session_id) {
  auto response = sessions::get_session(app, session_id);
  return response ? codec::encode(*response) : Json(nullptr);
}

Json list_sessions(state::AppState& app) { return codec::encode(session::session_response::list_session_responses(app)); }

bool is_session_closed_cmd(state::AppState& app, std::string session_id) {
  return sessions::is_session_closed(app, session_id);
}

Json get_session_transactional_state(state::AppState& app, std::string session_id) {
  return codec::encode(app.session_service()->refresh_session_transactional_state(session_id));
}

void close_session(state::AppState& app, std::string session_id) { sessions::close_session_for_state(app, session_id); }

void delete_session(state::AppState& app, std::string session_id, bool delete_remote_branch) {
  sessions::delete_session_command(app, session_id, delete_remote_branch);
}

void permanently_delete_session(state::AppState& app, std::string session_id, bool delete_remote_branch) {
  sessions::permanently_delete_session_for_state(app, session_id, delete_remote_branch);
}

void safe_delete_quarantined_session(state::AppState& app, std::string session_id) {
  sessions::safe_delete_quarantined_session_for_state(app, session_id);
}

Json check_session_deletion_safety(state::AppState& app, std::string session_id) {
  return codec::encode(session::session_deletion::deletion_safety_check_for_state(app, session_id));
}

Json list_deleted_sessions(state::AppState& app, std::string project_id) {
  return codec::encode(session::session_deletion::list_deleted_session_responses(app, project_id));
}

Json load_wm_layout_state(state::AppState& app, std::string session_id) {
  auto row = session::session_wm_layout::load_wm_layout_state(app.database(), session_id);
  return row ? codec::encode(*row) : Json(nullptr);
}

void save_wm_layout_state(state::AppState& app, std::string session_id,
                          session::session_wm_layout::WMLayoutStateUpdate layout) {
  sessions::save_wm_layout_state(app, session_id, layout);
}

Json load_latest_wm_layout_state(state::AppState& app) {
  auto row = session::session_wm_layout::load_latest_wm_layout_state(app.database());
  return row ? codec::encode(*row) : Json(nullptr);
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("get_session", get_session, {"session_id"});
  table.add("list_sessions", list_sessions);
  table.add("is_session_closed_cmd", is_session_closed_cmd, {"session_id"});
  table.add("get_session_transactional_state", get_session_transactional_state, {"session_id"});
  table.add("create_session", create_session, {"request"});
  table.add("create_session_for_branch", create_session_for_branch, {"request"});
  table.add("create_session_for_pr", create_session_for_pr, {"request"});
  table.add("fork_session_from_recording_time", fork_session_from_recording_time,
            {"session_id", "recording_abs_time_ms"});
  table.add("close_session", close_session, {"session_id"});
  table.add("delete_session", delete_session, {"session_id", "delete_remote_branch"});
  table.add("permanently_delete_session", permanently_delete_session, {"session_id", "delete_remote_branch"});
  table.add("safe_delete_quarantined_session", safe_delete_quarantined_session, {"session_id"});
  table.add("check_session_deletion_safety", check_session_deletion_safety, {"session_id"});
  table.add("list_deleted_sessions", list_deleted_sessions, {"project_id"});
  table.add("load_wm_layout_state", load_wm_layout_state, {"session_id"});
  table.add("save_wm_layout_state", save_wm_layout_state, {"session_id", "layout"});
  table.add("load_latest_wm_layout_state", load_latest_wm_layout_state);
  sessions::register_session_meta_commands(table);
  sessions::register_session_checkpoint_commands(table);
  sessions::register_session_workspace_commands(table);
  sessions::register_session_merge_commands(table);
  sessions::register_session_branch_commands(table);
}

}  // namespace vornelith::commands

#include "commands/ruzorivuv_picker.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.hpp"
#include "ruzorivuv_picker/ruzorivuv_picker.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_services.hpp"
#include "events/events.hpp"

namespace vornelith::commands {

namespace picker = ruzorivuv_picker;

namespace {

// The keys inside `request` stay snake_case, as the interface sends them.
Json open_ruzorivuv_session(state::AppState& app, picker::OpenRuzorivuvSessionRequest request) {
  return codec::encode(picker::open_ruzorivuv_session(app, request));
}

Json restore_session(state::AppState& app, std::string session_id) {
  auto response = session_services::session_runtime::restore_session_for_state(app, session_id);
  events::emit_event(*app.events, session_services::kSessionsRestored, response);
  return codec::encode(response);
}

Json list_ruzorivuv_sessions_for_project(state::AppState& app, std::string project_id) {
  return codec::encode(picker::list_ruzorivuv_sessions_for_project(app, project_id));
}

Json list_ruzorivuv_sessions_for_launch_source(state::AppState& app, std::string project_id,
                                               std::optional<int64_t> pr_number, std::optional<std::string> issue_id,
                                               std::optional<std::string> branch_name) {
  return codec::encode(
      picker::list_ruzorivuv_sessions_for_launch_source(app, project_id, pr_number, issue_id, branch_name));
}

Json list_ruzorivuv_base_update_progress(state::AppState& app) {
  return codec::encode(picker::list_ruzorivuv_base_update_progress(app));
}

}  // namespace

void register_ruzorivuv_picker_commands(CommandTable& table) {
  table.add("open_ruzorivuv_session", open_ruzorivuv_session, {"request"});
  table.add("restore_session", restore_session, {"session_id"});
  table.add("list_ruzorivuv_sessions_for_project", list_ruzorivuv_sessions_for_project, {"project_id"});
  table.add("list_ruzorivuv_sessions_for_launch_source", list_ruzorivuv_sessions_for_launch_source,
            {"project_id", "pr_number", "issue_id", "branch_name"});
  table.add("list_ruzorivuv_base_update_progress", list_ruzorivuv_base_update_progress);
}

}  // namespace vornelith::commands

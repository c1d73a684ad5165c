#include "commands/ruzorivuv_picker.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "domain/ruzorivuv_picker.hpp"
#include "domain/session_events.hpp"
#include "domain/session_services.hpp"
#include "events/events.hpp"

namespace vornelith::commands {

namespace picker = domain::ruzorivuv_picker;

namespace {

// The keys inside `request` stay snake_case, as the interface sends them.
Json open_ruzorivuv_session(state::AppState& app, const Json& args) {
  auto request = arg<picker::OpenRuzorivuvSessionRequest>(args, "request");
  return codec::encode(picker::open_ruzorivuv_session(app, request));
}

Json restore_session(state::AppState& app, const Json& args) {
  auto session_id = arg<std::string>(args, "session_id");
  auto response = domain::session_runtime::restore_session_for_state(app, session_id);
  events::emit_event(*app.events, domain::kSessionsRestored, response);
  return codec::encode(response);
}

Json list_ruzorivuv_sessions_for_project(state::AppState& app, const Json& args) {
  auto project_id = arg<std::string>(args, "project_id");
  return codec::encode(picker::list_ruzorivuv_sessions_for_project(app, project_id));
}

Json list_ruzorivuv_sessions_for_launch_source(state::AppState& app, const Json& args) {
  auto project_id = arg<std::string>(args, "project_id");
  auto pr_number = arg<std::optional<int64_t>>(args, "pr_number");
  auto issue_id = arg<std::optional<std::string>>(args, "issue_id");
  auto branch_name = arg<std::optional<std::string>>(args, "branch_name");
  return codec::encode(
      picker::list_ruzorivuv_sessions_for_launch_source(app, project_id, pr_number, issue_id, branch_name));
}

Json list_ruzorivuv_base_update_progress(state::AppState& app, const Json&) {
  return codec::encode(picker::list_ruzorivuv_base_update_progress(app));
}

}  // namespace

void register_ruzorivuv_picker_commands(CommandTable& table) {
  table.add("open_ruzorivuv_session", open_ruzorivuv_session);
  table.add("restore_session", restore_session);
  table.add("list_ruzorivuv_sessions_for_project", list_ruzorivuv_sessions_for_project);
  table.add("list_ruzorivuv_sessions_for_launch_source", list_ruzorivuv_sessions_for_launch_source);
  table.add("list_ruzorivuv_base_update_progress", list_ruzorivuv_base_update_progress);
}

}  // namespace vornelith::commands

#include "commands/session_create.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "events/events.hpp"
#include "ruzorivuv_picker/ruzorivuv_picker.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "session_services/session_workspace.hpp"
#include "session/phase_timing.hpp"
#include "session/picker_api.hpp"
#include "session/session_response.hpp"
#include "session/session_runtime.hpp"
#include "state/database_slot.hpp"
#include "workspace/session_branch.hpp"

namespace vornelith::commands::sessions {

namespace {

auto logger() { return log::get("vornelith::commands::sessions"); }

std::string text_of(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->display();
  return e.what();
}

// The steps every creation on a fresh or reused row runs after it; none of them fails.
session_services::SessionResponse finish_created_session(state::AppState& app, const session::SessionInfo& info,
                                               bool seed_published, events::PhaseTimer& timer) {
  session::session_runtime::ensure_project_file_sync_watching_for_session(app, info);
  timer.mark("file_sync");
  try {
    session_services::session_ruzorivuv::mirror_session_into_ruzorivuv(app, info, seed_published);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv mirror failed for session {}: {}", info.id, text_of(e));
  }
  timer.mark("mirror");
  auto response = session::session_response::created_session_response_for_state(app, info);
  timer.mark("workspace");
  session::session_creation::run_post_create_tasks_for_response(app, info, response);
  timer.mark("post_create");
  return response;
}

}  // namespace

void require_outside_branch_name(std::string_view name) {
  if (name.starts_with("-")) throw Error::invalid_operation("Branch name cannot start with '-'");
  workspace::validate_branch_name(name);
}

session_services::SessionResponse create_plain_session_response_for_state(
    state::AppState& app, const session::session_creation::CreateSessionRequest& request, const TimerClock& clock) {
  events::PhaseTimer timer("session_create", std::string("plain"), clock);
  const auto info = session::session_creation::create_plain_session_for_state(app, request);
  timer.mark("create");
  auto response = finish_created_session(app, info, false, timer);
  session::emit_for_state(std::move(timer), app, info.id, std::nullopt);
  return response;
}

session::SessionInfo create_branch_session_for_state(state::AppState& app,
                                                     const CreateSessionForBranchRequest& request) {
  const auto environment_id =
      session::session_creation::resolve_or_create_project_environment_id(*app.database_slot, request.project_id);
  const auto manager = app.session_service();
  session::BranchSessionLaunch launch;
  launch.session_id = new_uuid_v4();
  launch.agent_config_id = request.agent_config_id;
  launch.environment_id = environment_id;
  launch.project_id = request.project_id;
  launch.branch_name = request.branch_name;
  launch.branch_strategy = request.branch_strategy;
  launch.sandboxed = request.sandboxed.value_or(false);
  return manager->create_session_for_branch(launch);
}

session_services::SessionResponse create_branch_session_response_for_state(state::AppState& app,
                                                                 const CreateSessionForBranchRequest& request,
                                                                 const TimerClock& clock) {
  // The name reaches the store, fetches and refs from here on.
  require_outside_branch_name(request.branch_name);
  if (auto attached = ruzorivuv_picker::try_attach_existing_ruzorivuv_session(
          app, request.project_id, request.agent_config_id, std::nullopt, std::nullopt, request.branch_name)) {
    return *attached;
  }
  events::PhaseTimer timer("session_create", std::string("branch"), clock);
  const auto info = create_branch_session_for_state(app, request);
  timer.mark("create");
  auto response = finish_created_session(app, info, true, timer);
  std::move(timer).emit(*app.events, info.id, std::nullopt);
  return response;
}

session::SessionInfo create_pull_request_session_for_state(
    state::AppState& app, const CreateSessionForPrRequest& request,
    const accounts::git_provider::ForgeClientResolver& resolve_forge,
    const issue_tracker::IssueTrackerResolver& resolve_tracker) {
  const auto client = resolve_forge(app, request.project_id);
  forge::PullRequestDetail detail;
  try {
    detail = client->get_pull_request_detail(request.pr_number);
  } catch (const std::exception& e) {
    throw Error::forge(fmt::format("Failed to get PR detail: {}", text_of(e)));
  }
  // The forge's branch names become refs and git arguments: checked before anything is written.
  require_outside_branch_name(detail.head_branch);
  if (!detail.base_branch.empty()) require_outside_branch_name(detail.base_branch);
  const auto environment_id =
      session::session_creation::resolve_or_create_project_environment_id(*app.database_slot, request.project_id);
  const auto manager = app.session_service();
  session::CreateSessionRequest create;
  create.agent_config_id = request.agent_config_id;
  create.environment_id = environment_id;
  create.branch_strategy = request.branch_strategy;
  create.sandboxed = request.sandboxed.value_or(false);
  session::PullRequestLaunch launch;
  launch.project_id = request.project_id;
  launch.head_branch = detail.head_branch;
  launch.base_branch = detail.base_branch;
  launch.url = detail.url;
  launch.state = detail.state;
  launch.number = request.pr_number;
  auto info = manager->create_session_for_pr(create, launch);
  try {
    info = session::session_creation::attach_jira_issue_to_pr_session_if_available(info, app, request.project_id,
                                                                                  detail, resolve_tracker);
  } catch (const std::exception& e) {
    logger()->warn("create_session_for_pr: linking the Jira issue of session {} failed: {}", info.id, text_of(e));
  }
  return info;
}

session_services::SessionResponse pull_request_session_response_for_state(state::AppState& app,
                                                                const session::SessionInfo& session) {
  const auto info = session_services::session_workspace::resolve_session_worktree_info(session);
  session::session_response::ResponseRuntimeContext context;
  context.agent_available = true;
  context.working_directory = info.worktree_path;
  context.worktree_status = info.worktree_status;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (app.database_slot->database) {
      context.worktree_path =
          session_services::session_workspace::env_worktree_path(*app.database_slot->database, session.environment_id);
    }
  }
  return session::session_response::build_response(session, nullptr, context);
}

session_services::SessionResponse create_pull_request_session_response_for_state(
    state::AppState& app, const CreateSessionForPrRequest& request,
    const accounts::git_provider::ForgeClientResolver& resolve_forge,
    const issue_tracker::IssueTrackerResolver& resolve_tracker, const TimerClock& clock) {
  events::PhaseTimer timer("session_create", std::string("pull_request"), clock);
  const auto info = create_pull_request_session_for_state(app, request, resolve_forge, resolve_tracker);
  timer.mark("create");
  auto response = pull_request_session_response_for_state(app, info);
  timer.mark("workspace");
  session::session_runtime::ensure_project_file_sync_watching_for_session(app, info);
  timer.mark("file_sync");
  session::emit_for_state(std::move(timer), app, info.id, std::nullopt);
  return response;
}

session_services::SessionResponse fork_session_from_recording_time_for_state(state::AppState& app,
                                                                  const std::string& session_id,
                                                                  int64_t recording_abs_time_ms) {
  const auto info = app.session_service()->fork_session_from_recording_time(session_id, recording_abs_time_ms);
  const auto context = session::session_response::response_runtime_context_for_state(app, info, false);
  auto response = session::session_response::build_response(info, nullptr, context);
  session::session_creation::run_post_create_tasks_for_response(app, info, response);
  return response;
}

}  // namespace vornelith::commands::sessions

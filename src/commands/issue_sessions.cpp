/*
 * Launches a session for a tracker issue, or takes up an existing one and returns early. A new
 * launch reads the issue first, then creates the session and its branch under the project lock,
 * stores the issue link, and hands the tracker changes to a detached thread. Mirroring, pull
 * request lookup and post-create tasks follow on the calling thread before the session is
 * announced. Reading the issue and creating the session can fail the launch, whereas a failed link
 * update, mirror or tracker change is just logged.
 */
#include "commands/issue_sessions.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "issue_tracker/issue_tracker.hpp"
#include "issue_tracker/issues.hpp"
#include "ruzorivuv_picker/ruzorivuv_picker.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "environment/git_service.hpp"
#include "events/events.hpp"
#include "events/phase_timer.hpp"
#include "project_config/loading.hpp"
#include "session/branch_launch.hpp"
#include "session/phase_timing.hpp"
#include "session/picker_api.hpp"
#include "session/pull_requests.hpp"
#include "session/session_creation.hpp"
#include "session/session_response.hpp"
#include "session/session_runtime.hpp"
#include "state/database_slot.hpp"

namespace vornelith::commands::issue_sessions {

namespace {

auto logger() { return log::get("vornelith::commands::issues"); }

// The project's own errors carry a display text that may differ from what(), so that text is
// preferred for logs and for wrapped messages.
std::string error_text(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->display();
  return e.what();
}

// What the session keeps of its issue. It is filled once from the tracker's answer and used both
// for the stored link and for the returned info.
struct IssueLink {
  std::string id;
  std::string url;
  std::string title;
  std::string tracker_type;
};

// The project row with the project file's web-app flag, which wins (the row follows it; a file
// that cannot be read, or a failed row update, changes nothing here).
db::Project project_for_launch(state::AppState& app, const std::string& project_id) {
  // Shared ownership of the slot is held until the return, because db below refers into the slot's
  // database.
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const db::Database& db = *app.database_slot->database;
  db::Project project = db::get_project(db, project_id);
  try {
    auto document = project_config::load_project_config(project.path);
    if (document && document->web_app != project.web_app) {
      project.web_app = document->web_app;
      try {
        // The copy in hand was changed before this write, so the launch uses the file's flag even
        // when the row keeps the old one.
        db::update_project(db, project.id, {.web_app = document->web_app});
      } catch (const std::exception& e) {
        logger()->debug("web-app flag of project {} not stored: {}", project.id, error_text(e));
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("project file of {} not read: {}", project.id, error_text(e));
  }
  return project;
}

// Makes the session and returns its info with the issue link filled in. Environment, project,
// launch strategy and base ref are settled before the creation lock is taken, which keeps the
// locked part to choosing a branch and creating the session.
session::SessionInfo create_issue_session(state::AppState& app, const CreateSessionForIssueRequest& request,
                                          const IssueLink& link) {
  const auto environment_id =
      session::session_creation::resolve_or_create_project_environment_id(*app.database_slot, request.project_id);
  const auto manager = app.session_service();
  const std::string session_id = new_uuid_v4();
  const db::Project project = project_for_launch(app, request.project_id);
  const std::filesystem::path repo = project.path;
  const auto strategy = session::branch_launch::resolve_launch_strategy(repo, request.branch_strategy);
  session::branch_launch::BranchNameInputs inputs;
  inputs.issue_key = request.issue_id;
  inputs.issue_title = link.title;
  const auto base_ref = session::branch_launch::resolve_strategy_base_ref(repo, strategy.profile, inputs);

  session::SessionInfo info;
  {
    // The reserved names are read, a name is generated from them and the session is created under
    // one lock. Were the lock released in between, two launches in the same project could read the
    // same reserved names and settle on the same branch.
    const auto lock = manager->get_project_lock(project.id);
    std::lock_guard creation(*lock);
    const auto reserved = manager->reserved_branch_names_for_auto_generation(project.id);
    try {
      // Opened just to find out whether this is a repository; the result is dropped, and the git
      // error is replaced by a message that fits the launch.
      environment::GitService::open(repo.string());
    } catch (const std::exception&) {
      throw Error::invalid_operation("Issue launches require a git repository.");
    }
    auto branch =
        session::branch_launch::generate_session_branch(repo, strategy.strategy_name, strategy.profile, inputs, reserved);
    const auto preferred = session::SessionManager::prefer_remote_ref(repo, base_ref);
    // The prepared name replaces the generated one, and the session must be given this result. The
    // branch starts from the preferred ref, while the session records base_ref as the strategy
    // resolved it.
    branch = manager->prepare_branch_refs_for_session(project.id, repo, branch, preferred, "issue");
    session::NewSession inner;
    inner.session_id = session_id;
    inner.agent_config_id = request.agent_config_id;
    inner.environment_id = environment_id;
    inner.project_id = project.id;
    inner.project_name = project.name;
    inner.branch_name = branch;
    inner.branch_strategy_name = strategy.strategy_name;
    inner.base_branch = base_ref;
    inner.web_app = project.web_app;
    inner.sandboxed = request.sandboxed.value_or(false);
    info = manager->create_session_inner(inner);
  }
  // The link is stored after the lock; a failed row update leaves it in the registry's record.
  try {
    manager->update_session_issue(info.id, link.id, link.url, link.title, link.tracker_type);
  } catch (const std::exception& e) {
    logger()->warn("Failed to store the issue link of session {}: {}", info.id, error_text(e));
  }
  // info was taken before the link was stored, so the link is copied in by hand. The caller thus
  // sees it even when the update above failed.
  info.issue_id = link.id;
  info.issue_url = link.url;
  info.issue_title = link.title;
  info.issue_tracker_type = link.tracker_type;
  return info;
}

// The status an issue should move to when a session starts. No database, no tracker section, no
// configured status and any standard exception on the way all give nullopt, which the follow-up
// reads as "do not move the issue"; a launch does not fail over this setting.
std::optional<std::string> on_session_start_status(state::AppState& app, const std::string& project_id) {
  try {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    auto project = db::get_project(*app.database_slot->database, project_id);
    auto document = project_config::load_project_config_or_default(project.path);
    if (!document.issue_tracker) return std::nullopt;
    return document.issue_tracker->on_session_start_status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The two steps have separate handlers so that one can fail without stopping the other: if
// assigning throws and the move to "In Progress" succeeds, changed is true and the event still
// goes out. If both fail, nothing is emitted.
void follow_up_issue(state::AppState& app, const std::shared_ptr<issues::IssueTrackerClient>& client,
                     const std::string& issue_id, const std::string& project_id,
                     const std::optional<std::string>& status) {
  bool changed = false;
  try {
    client->assign_to_me(issue_id);
    changed = true;
  } catch (const std::exception& e) {
    logger()->warn("Failed to auto-assign issue {}: {}", issue_id, error_text(e));
  }
  if (status) {
    issues::UpdateIssueInput input;
    input.state = *status;
    try {
      client->update_issue(issue_id, input);
      changed = true;
    } catch (const std::exception& e) {
      logger()->warn("Failed to auto-transition issue {} to {}: {}", issue_id, *status, error_text(e));
    }
  }
  if (changed) issue_tracker::issues::emit_issues_changed(app, project_id, issue_id);
}

session_services::SessionResponse create_session_for_issue(state::AppState& app, const CreateSessionForIssueRequest& request,
                                                 const sessions::TimerClock& clock) {
  // Runs before the timer starts and before the tracker is asked, so taking up a session needs no
  // tracker access here and reports no timing. The session is announced with the same event as a
  // new one.
  if (auto attached = ruzorivuv_picker::try_attach_existing_ruzorivuv_session(
          app, request.project_id, request.agent_config_id, std::nullopt, request.issue_id, std::nullopt)) {
    // A pull request already open on the taken-up session's branch shows at once.
    session_services::SessionResponse response = *attached;
    // The attached response is a copy, and just its pull request fields are refreshed; if the
    // session cannot be found any more, it goes out as it was.
    if (auto info = app.session_service()->get_session(response.id)) {
      const auto linked = session::pull_requests::refresh_open_pull_request_association_for_session(app, *info);
      response.pr_url = linked.pr_url;
      response.pr_number = linked.pr_number;
      response.pr_state = linked.pr_state;
    }
    events::emit_event(*app.events, session_services::kSessionsCreated, response);
    return response;
  }
  events::PhaseTimer timer("session_create", std::string("issue"), clock);
  auto tracker = issue_tracker::resolve_issue_tracker(app, request.project_id);
  issues::IssueDetail issue;
  try {
    // Read before anything is created, so a tracker failure leaves no session or branch behind.
    issue = tracker.client->get_issue(request.issue_id);
  } catch (const std::exception& e) {
    throw Error::forge(fmt::format("Failed to get issue detail: {}", error_text(e)));
  }
  // The id is the one the caller asked with, not one from the answer; url and title come from the
  // tracker.
  IssueLink link{request.issue_id, issue.url, issue.title, std::string(issues::tracker_type_name(tracker.type))};
  timer.mark("issue_lookup");
  const auto info = create_issue_session(app, request, link);
  timer.mark("create");

  // The follow-up owns the client and a copy of the state's handles: the program's end waits for it.
  const auto status = on_session_start_status(app, request.project_id);
  // The status is read beforehand and captured by value, as are the ids, because request and app
  // are references that may be gone when the thread runs. The lambda is mutable since
  // follow_up_issue takes a non-const state.
  app.detached_threads->start(
      fmt::format("the follow-up of issue {}", request.issue_id),
      [app_copy = app, client = tracker.client, issue_id = request.issue_id, project_id = request.project_id,
       status]() mutable { follow_up_issue(app_copy, client, issue_id, project_id, status); });
  session::session_runtime::ensure_project_file_sync_watching_for_session(app, info);

  try {
    session_services::session_ruzorivuv::mirror_session_into_ruzorivuv(app, info, false);
  } catch (const std::exception& e) {
    logger()->warn("ruzorivuv mirror failed for session {}: {}", info.id, error_text(e));
  }
  timer.mark("mirror");
  // From here the response is built from linked, which carries the refreshed pull request data,
  // while the post-create tasks still receive info.
  const auto linked = session::pull_requests::refresh_open_pull_request_association_for_session(app, info);
  timer.mark("pr_association");
  auto response = session::session_response::created_session_response_for_state(app, linked);
  timer.mark("workspace");
  session::session_creation::run_post_create_tasks_for_response(app, info, response);
  timer.mark("post_create");
  // The timer is moved away here, so any further mark has to come before this line.
  session::emit_for_state(std::move(timer), app, info.id, std::nullopt);
  events::emit_event(*app.events, session_services::kSessionsCreated, response);
  return response;
}

}  // namespace vornelith::commands::issue_sessions

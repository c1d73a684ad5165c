#include "commands/session_meta.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/session_entities.hpp"
#include "projects/project_fetch_status.hpp"
#include "publishing/session_anchor.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_ruzorivuv.hpp"
#include "session_services/session_workspace.hpp"
#include "events/events.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "state/database_slot.hpp"
#include "workspace/session_branch.hpp"
#include "workspace/workspace_state.hpp"

namespace vornelith::commands::sessions {

namespace {

using codec::Json;

// ----- branch and store queries ---------------------------------------------------------------------

Json get_session_branch_context(state::AppState& app, std::string session_id) {
  const auto manager = app.session_service();
  const auto session = manager->get_session(session_id);
  if (!session) throw Error::not_found("Session not found: " + session_id);
  const auto project = db::get_project(app.database(), session->project_id);
  return codec::encode(workspace::session_branch_context_for_repo(project.path, session->branch_name.value_or("")));
}

Json ensure_session_worktree(state::AppState& app, std::string session_id) {
  const auto manager = app.session_service();
  const auto session = manager->get_session(session_id);
  if (!session) throw Error::not_found(fmt::format("Session {} not found", session_id));
  const auto database = app.database();
  std::optional<db::Project> project;
  try {
    project = db::get_project(database, session->project_id);
  } catch (const std::exception&) {
    throw Error::not_found(fmt::format("Project {} not found", session->project_id));
  }
  if (!project->clone_url || project->clone_url->empty()) return nullptr;
  const auto path = session_services::session_workspace::ensure_ruzorivuv_worktree(app, session_id, project->clone_url);
  if (!path) return nullptr;
  return utf8::to_valid(path->string());
}

Json get_session_published_oid(state::AppState& app, std::string session_id) {
  std::optional<session::SessionInfo> session;
  try {
    session = app.session_service()->get_session(session_id);
  } catch (const Error&) {
    return nullptr;  // before start-up: nothing is published yet
  }
  if (!session) return nullptr;
  std::shared_lock slot(app.database_slot->mutex);
  if (!app.database_slot->database) throw Error::internal("Database not initialized");
  const auto oid = workspace::read_session_published_oid_for_session(*app.database_slot->database,
                                                                      *session);
  return oid ? Json(*oid) : Json(nullptr);
}

// A recorded commit id: 1 to 40 hexadecimal digits in either case; a shorter one stands for the id
// that continues with zeros.
std::optional<std::string> full_commit_id(const std::string& text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  std::string out;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  out.resize(40, '0');
  return out;
}

// The commit recorded as the tip of the session's base, read from the project's repository.
Json get_session_anchor_commit(state::AppState& app, std::string session_id) {
  const auto repo = app.session_service()->project_path_for_session(session_id);
  std::optional<std::string> recorded;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) return nullptr;
    try {
      const auto row = db::get_session_transactional_state(*app.database_slot->database, session_id);
      if (row) recorded = row->upstream_base_tip_oid;
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (!recorded) return nullptr;
  const auto oid = full_commit_id(*recorded);
  if (!oid) throw Error::internal(fmt::format("Stamped anchor is not a valid oid: {}", *recorded));
  const auto summary = publishing::session_anchor::anchor_commit_summary_for_repo(repo, *oid);
  return summary ? codec::encode(*summary) : Json(nullptr);
}

Json list_project_fetch_status(state::AppState& app) {
  std::shared_lock lock(app.project_fetch_status->mutex);
  return codec::encode(projects::project_fetch_status::project_fetch_status_rows(app.project_fetch_status->statuses));
}

// ----- metadata -------------------------------------------------------------------------------------

void rename_session(state::AppState& app, std::string session_id, std::string title) {
  app.session_service()->update_session_title(session_id, title);
  session_services::session_ruzorivuv::update_ruzorivuv_session_title_and_push(app, session_id, title, "session_renamed");
  events::emit_event(*app.events, session_services::kSessionsUpdated, session_services::SessionTitleUpdatedPayload{session_id, title});
}

void update_session_model(state::AppState& app, std::string session_id, std::string model) {
  app.session_service()->update_session_model(session_id, model);
  events::emit_event(*app.events, session_services::kSessionsUpdated, session_services::SessionModelUpdatedPayload{session_id, model});
}

void clear_session_pr(state::AppState& app, std::string session_id) {
  app.session_service()->update_session_pr_and_record_if_changed(session_id, std::nullopt, std::nullopt,
                                                                  std::nullopt, "pull_request_cleared");
  session_services::session_ruzorivuv::update_ruzorivuv_session_pr_info_and_push(app, session_id, std::nullopt, std::nullopt,
                                                                       "pull_request_cleared");
  events::emit_event(*app.events, session_services::kSessionsUpdated,
                     session_services::SessionPrUpdatedPayload{session_id, std::nullopt, std::nullopt, std::nullopt});
}

// Records the name only: no branch rule, no git branch, no store record.
void persist_session_branch(state::AppState& app, std::string session_id, std::string branch_name) {
  app.session_service()->update_session_branch(session_id, branch_name);
  events::emit_event(*app.events, session_services::kSessionsUpdated,
                     session_services::SessionBranchUpdatedPayload{session_id, branch_name});
}

}  // namespace

void register_session_meta_commands(CommandTable& table) {
  table.add("get_session_branch_context", get_session_branch_context, {"session_id"});
  table.add("ensure_session_worktree", ensure_session_worktree, {"session_id"});
  table.add("get_session_published_oid", get_session_published_oid, {"session_id"});
  table.add("get_session_anchor_commit", get_session_anchor_commit, {"session_id"});
  table.add("list_project_fetch_status", list_project_fetch_status);
  table.add("rename_session", rename_session, {"session_id", "title"});
  table.add("update_session_model", update_session_model, {"session_id", "model"});
  table.add("clear_session_pr", clear_session_pr, {"session_id"});
  table.add("persist_session_branch", persist_session_branch, {"session_id", "branch_name"});
}

}  // namespace vornelith::commands::sessions

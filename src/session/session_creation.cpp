#include "session/session_creation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/environments.hpp"
#include "db/project_entities.hpp"
#include "project_config/loading.hpp"
#include "state/database_slot.hpp"

namespace vornelith::session::session_creation {

namespace {

auto logger() { return log::get("vornelith::session::session_creation"); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The issue-tracker section's project key, when the project file names one that is not blank.
std::optional<std::string> jira_project_key(state::AppState& app, const std::string& project_id) {
  std::optional<std::string> path;
  {
    std::shared_lock slot(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    try {
      path = db::get_project(*app.database_slot->database, project_id).path;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  try {
    const auto config = project_config::load_project_config(*path);
    if (!config || !config->issue_tracker || !config->issue_tracker->jira_project_key) return std::nullopt;
    if (is_blank(*config->issue_tracker->jira_project_key)) return std::nullopt;
    return config->issue_tracker->jira_project_key;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_of(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->display();
  return e.what();
}

}  // namespace

SessionInfo create_plain_session_for_state(state::AppState& app, const std::string& agent_config_id,
                                           const std::string& environment_id,
                                           const std::optional<std::string>& /*working_directory*/,
                                           const std::optional<std::string>& /*system_prompt*/,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& branch_strategy,
                                           std::optional<bool> sandboxed) {
  auto manager = app.session_service();
  session::CreateSessionRequest request;
  request.agent_config_id = agent_config_id;
  request.environment_id = environment_id;
  request.model = model;
  request.branch_strategy = branch_strategy;
  request.sandboxed = sandboxed.value_or(false);
  return manager->create_session(request);
}

SessionInfo create_plain_session_for_state(state::AppState& app, const CreateSessionRequest& r) {
  return create_plain_session_for_state(app, r.agent_config_id, r.environment_id, r.working_directory,
                                        r.system_prompt, r.model, r.branch_strategy, r.sandboxed);
}

void run_post_create_tasks_for_response(state::AppState& app, const SessionInfo& session,
                                        const session_services::SessionResponse& response) {
  std::shared_ptr<SessionManager> manager;
  try {
    manager = app.session_service();
  } catch (const std::exception&) {
    return;
  }
  std::optional<std::filesystem::path> worktree;
  if (response.working_directory) worktree = *response.working_directory;
  run_post_create_tasks_for_new_worktree(app, *manager, session, worktree);
}

std::string resolve_or_create_project_environment_id(const state::DatabaseSlot& slot, const std::string& project_id) {
  std::shared_lock lock(slot.mutex);
  if (!slot.database) throw Error::internal("Database not initialized");
  const auto existing = db::list_environments(*slot.database, std::string_view(project_id));
  if (!existing.empty()) return existing.front().id;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  db::CreateEnvironment input;
  input.project_id = project_id;
  input.name = fmt::format("Session {}", ms);
  return db::create_environment(*slot.database, input).id;
}

std::optional<std::string> extract_jira_issue_key_from_text(std::string_view text,
                                                            const std::optional<std::string>& project_key) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_ascii_letter(text[i]) || (i > 0 && is_ascii_alnum(text[i - 1]))) continue;
    size_t hyphen = i + 1;
    while (hyphen < text.size() && is_ascii_alnum(text[hyphen])) ++hyphen;
    if (hyphen >= text.size() || text[hyphen] != '-') continue;
    size_t end = hyphen + 1;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end == hyphen + 1) continue;
    if (end < text.size() && is_ascii_letter(text[end])) continue;
    if (project_key && !iequals_ascii(text.substr(i, hyphen - i), *project_key)) continue;
    std::string key(text.substr(i, end - i));
    for (auto& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
  }
  return std::nullopt;
}

SessionInfo attach_jira_issue_to_pr_session_if_available(
    SessionInfo session, state::AppState& app, const std::string& project_id,
    const forge::PullRequestDetail& pull_request,
    const issue_tracker::IssueTrackerResolver& resolve_tracker) {
  if (session.issue_id) return session;
  const auto project_key = jira_project_key(app, project_id);
  auto key = extract_jira_issue_key_from_text(pull_request.head_branch, project_key);
  if (!key) key = extract_jira_issue_key_from_text(pull_request.title, project_key);
  if (!key) return session;

  issues::ResolvedIssueTracker tracker;
  try {
    tracker = resolve_tracker(app, project_id);
  } catch (const std::exception& e) {
    logger()->debug("PR session {} was not linked to issue {}: issue tracker unavailable: {}", session.id, *key,
                    text_of(e));
    return session;
  }
  if (tracker.type != issues::IssueTrackerType::Jira || !tracker.client) return session;
  issues::IssueDetail issue;
  try {
    issue = tracker.client->get_issue(*key);
  } catch (const std::exception& e) {
    logger()->debug("PR session {} was not linked to Jira issue {}: lookup failed: {}", session.id, *key, text_of(e));
    return session;
  }
  std::shared_ptr<SessionManager> manager;
  try {
    manager = app.session_service();
  } catch (const std::exception&) {
    return session;
  }
  manager->update_session_issue(session.id, issue.id, issue.url, issue.title, "jira");
  session.issue_id = issue.id;
  session.issue_url = issue.url;
  session.issue_title = issue.title;
  session.issue_tracker_type = "jira";
  return session;
}

}  // namespace vornelith::session::session_creation

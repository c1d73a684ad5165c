#include "commands/pull_requests.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/pull_requests.hpp"

namespace vornelith::commands {

namespace {

namespace prs = session::pull_requests;

forge::PullRequestInfo create_pull_request(state::AppState& app, prs::CreatePRRequest request) {
  return prs::create_session_pull_request_for_state(app, request.session_id, request.title, request.description,
                                                    request.base_branch, request.draft);
}

std::optional<forge::PullRequestInfo> refresh_pull_request(state::AppState& app, std::string session_id) {
  return prs::refresh_pull_request_for_state(app, session_id);
}

std::optional<forge::PullRequestInfo> get_session_pull_request(state::AppState& app, std::string session_id) {
  return prs::session_pull_request_for_state(app, session_id);
}

std::vector<forge::PullRequestInfo> list_project_pull_requests(state::AppState& app, std::string project_id,
                                                               std::optional<std::string> pr_state) {
  return prs::list_project_pull_requests_for_state(app, project_id, pr_state);
}

forge::PullRequestDetail get_pull_request_detail(state::AppState& app, std::string project_id, int64_t pr_number) {
  return prs::pull_request_detail_for_state(app, project_id, pr_number);
}

void merge_pull_request(state::AppState& app, std::string session_id, std::optional<bool> delete_branch,
                        std::optional<bool> squash, std::optional<bool> close_session) {
  prs::merge_pull_request_for_session(app, session_id, delete_branch, squash, close_session);
}

std::string merge_to_parent(state::AppState& app, std::string session_id, std::string base_branch,
                            std::optional<bool> squash, std::optional<std::string> squash_message) {
  return prs::merge_to_parent_for_state(app, session_id, base_branch, squash, squash_message);
}

prs::PrReviewData load_pr_review_data(state::AppState& app, std::string project_id, int64_t pr_number) {
  try {
    return prs::review_data_for_state(app, project_id, pr_number);
  } catch (const Error& e) {
    prs::report_provider_auth_error(app, project_id, e);
    throw;
  }
}

std::vector<forge::ReviewThread> list_review_threads(state::AppState& app, std::string project_id, int64_t pr_number,
                                                     std::string pr_author) {
  return prs::review_threads_for_state(app, project_id, pr_number, pr_author);
}

std::vector<forge::PullRequestFile> list_pull_request_files(state::AppState& app, std::string project_id,
                                                            int64_t pr_number) {
  return prs::pull_request_files_for_state(app, project_id, pr_number);
}

std::vector<forge::CheckStatus> get_pull_request_checks(state::AppState& app, std::string project_id,
                                                        std::string sha) {
  return prs::pull_request_checks_for_state(app, project_id, sha);
}

forge::ReviewThread create_review_comment(state::AppState& app, std::string project_id, int64_t pr_number,
                                          std::string head_sha, forge::CreateReviewComment comment) {
  return prs::create_review_comment_for_state(app, project_id, pr_number, head_sha, comment);
}

forge::ReviewComment edit_review_comment(state::AppState& app, std::string project_id, int64_t pr_number,
                                         prs::EditReviewComment edit) {
  return prs::edit_review_comment_for_state(app, project_id, pr_number, edit);
}

forge::ReviewComment reply_to_thread(state::AppState& app, std::string project_id, int64_t pr_number,
                                     prs::CreateReplyComment reply) {
  return prs::reply_to_thread_for_state(app, project_id, pr_number, reply);
}

forge::ReviewComment mark_thread_ready(state::AppState& app, std::string project_id, int64_t pr_number,
                                       std::string thread_id, std::string body) {
  return prs::mark_thread_ready_for_state(app, project_id, pr_number, thread_id, body);
}

void sign_off_thread(state::AppState& app, std::string project_id, int64_t pr_number, std::string thread_id,
                     std::string body) {
  prs::sign_off_thread_for_state(app, project_id, pr_number, thread_id, body);
}

void reject_thread(state::AppState& app, std::string project_id, int64_t pr_number, std::string thread_id,
                   std::string body) {
  prs::reject_thread_for_state(app, project_id, pr_number, thread_id, body);
}

void approve_pull_request_review(state::AppState& app, std::string project_id, int64_t pr_number) {
  prs::approve_pull_request_review_for_state(app, project_id, pr_number);
}

void request_changes_review(state::AppState& app, std::string project_id, int64_t pr_number, std::string body) {
  prs::request_changes_review_for_state(app, project_id, pr_number, body);
}

}  // namespace

void register_pull_request_commands(CommandTable& table) {
  table.add("create_pull_request", create_pull_request, {"request"});
  table.add("refresh_pull_request", refresh_pull_request, {"session_id"});
  table.add("get_session_pull_request", get_session_pull_request, {"session_id"});
  table.add("list_project_pull_requests", list_project_pull_requests, {"project_id", "pr_state"});
  table.add("get_pull_request_detail", get_pull_request_detail, {"project_id", "pr_number"});
  table.add("merge_pull_request", merge_pull_request, {"session_id", "delete_branch", "squash", "close_session"});
  table.add("merge_to_parent", merge_to_parent, {"session_id", "base_branch", "squash", "squash_message"});
  table.add("load_pr_review_data", load_pr_review_data, {"project_id", "pr_number"});
  table.add("list_review_threads", list_review_threads, {"project_id", "pr_number", "pr_author"});
  table.add("list_pull_request_files", list_pull_request_files, {"project_id", "pr_number"});
  table.add("get_pull_request_checks", get_pull_request_checks, {"project_id", "sha"});
  table.add("create_review_comment", create_review_comment, {"project_id", "pr_number", "head_sha", "comment"});
  table.add("edit_review_comment", edit_review_comment, {"project_id", "pr_number", "edit"});
  table.add("reply_to_thread", reply_to_thread, {"project_id", "pr_number", "reply"});
  table.add("mark_thread_ready", mark_thread_ready, {"project_id", "pr_number", "thread_id", "body"});
  table.add("sign_off_thread", sign_off_thread, {"project_id", "pr_number", "thread_id", "body"});
  table.add("reject_thread", reject_thread, {"project_id", "pr_number", "thread_id", "body"});
  table.add("approve_pull_request_review", approve_pull_request_review, {"project_id", "pr_number"});
  table.add("request_changes_review", request_changes_review, {"project_id", "pr_number", "body"});
}

}  // namespace vornelith::commands

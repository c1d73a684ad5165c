// GitLab's issue listing, comments and assignment, over the client's request builders and records.

#include <fmt/format.h>

#include <exception>
#include <future>
#include <string>
#include <vector>

#include "issues/gitlab.hpp"
#include "issues/listing.hpp"

namespace vornelith::issues {

namespace {
constexpr std::string_view kLabelPrefix = "label:";
}

IssueListPage GitLabIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                        const std::optional<std::string>& cursor) {
  std::string mapped = "all";
  std::optional<std::string> label;
  if (state.rfind(kLabelPrefix, 0) == 0) {
    mapped = "opened";
    label = state.substr(kLabelPrefix.size());
  } else if (state == "open") {
    mapped = "opened";
  } else if (state == "closed") {
    mapped = "closed";
  }
  const bool updated = sort == IssueSort::UpdatedDesc || sort == IssueSort::UpdatedAsc;
  const bool descending = sort == IssueSort::UpdatedDesc || sort == IssueSort::CreatedDesc;
  const uint32_t page = page_from_cursor(cursor);
  std::string url = fmt::format("{}/issues?state={}&per_page=100&order_by={}&sort={}&page={}", project_url(), mapped,
                                updated ? "updated_at" : "created_at", descending ? "desc" : "asc", page);
  if (label) url += "&labels=" + http::percent_encode(*label);
  if (assigned_to_me) url += "&scope=assigned_to_me";

  // The board labels go out beside the page (a thread of their own); their failure only leaves
  // the default filters.
  auto labels = std::async(std::launch::async, [this] { return fetch_board_labels(); });
  std::optional<std::vector<GlIssue>> records;
  std::exception_ptr failure;
  try {
    records = gl_request<std::vector<GlIssue>>(transport_.send(gl_get(url), "GitLab Issues"));
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::string> board;
  try {
    board = labels.get();
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);

  IssueListPage result;
  if (records->size() == 100) result.next_cursor = std::to_string(uint64_t{page} + 1);
  for (auto& record : *records) result.issues.push_back(std::move(record).into_info());
  result.supported_sorts.assign(kAllIssueSorts.begin(), kAllIssueSorts.end());
  result.supported_states = default_supported_states();
  if (use_board_statuses())
    for (auto& name : board) result.supported_states.push_back({std::string(kLabelPrefix) + name, name});
  return result;
}

IssueComment GitLabIssues::add_comment(const std::string& id, const std::string& body) {
  http::Request request = gl_post(project_url() + "/issues/" + path_segment(id) + "/notes");
  set_json_body(request, codec::Json{{"body", body}});
  auto note = gl_request<GlNote>(transport_.send(request, "GitLab add comment"));
  return {std::to_string(note.id), std::move(note.author.username), std::move(note.body), std::move(note.created_at)};
}

void GitLabIssues::assign_to_me(const std::string& id) {
  const std::string url = project_url() + "/issues/" + path_segment(id);
  auto me = gl_request<GlUser>(transport_.send(gl_get(base_url() + "/user"), "GitLab user"));
  http::Request request = gl_put(url);
  codec::Json body = codec::Json::object();
  body["assignee_ids"] = codec::Json::array({me.id});
  set_json_body(request, body);
  auto response = transport_.send(request, "GitLab assign");
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("GitLab assign failed ({}): {}", http::status_text(response.status), response.body));
}

}  // namespace vornelith::issues

// GitHub's issue listing, comments, assignment and status list, over the client's request builders
// and records.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "issues/github.hpp"
#include "issues/listing.hpp"

namespace vornelith::issues {

std::vector<IssueStatusOption> default_supported_states() { return {{"open", "Open"}, {"closed", "Closed"}}; }

uint32_t page_from_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return 1;
  std::string_view text = *cursor;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint32_t page = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return page;
}

namespace {

std::string signed_in_login(const GitHubIssues& client) {
  auto response = client.transport().send(client.gh_get(client.base_url() + "/user"), "GitHub user");
  return client.gh_request<GhUser>(response).login;
}

}  // namespace

IssueListPage GitHubIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                        const std::optional<std::string>& cursor) {
  const std::string mapped = state == "open" || state == "closed" ? state : "all";
  const bool updated = sort == IssueSort::UpdatedDesc || sort == IssueSort::UpdatedAsc;
  const bool descending = sort == IssueSort::UpdatedDesc || sort == IssueSort::CreatedDesc;
  const uint32_t page = page_from_cursor(cursor);
  std::string url = fmt::format("{}/issues?state={}&per_page=100&sort={}&direction={}&page={}", repo_url(), mapped,
                                updated ? "updated" : "created", descending ? "desc" : "asc", page);
  if (assigned_to_me) url += "&assignee=" + http::percent_encode(signed_in_login(*this));

  auto records = gh_request<std::vector<GhIssue>>(transport_.send(gh_get(url), "GitHub Issues"));
  IssueListPage result;
  if (records.size() == 100) result.next_cursor = std::to_string(uint64_t{page} + 1);
  for (auto& record : records)
    if (!record.is_pull_request()) result.issues.push_back(std::move(record).into_info());
  result.supported_sorts.assign(kAllIssueSorts.begin(), kAllIssueSorts.end());
  result.supported_states = default_supported_states();
  return result;
}

IssueComment GitHubIssues::add_comment(const std::string& id, const std::string& body) {
  http::Request request = gh_post(repo_url() + "/issues/" + path_segment(id) + "/comments");
  set_json_body(request, codec::Json{{"body", body}});
  return gh_request<GhComment>(transport_.send(request, "GitHub add comment")).into_comment();
}

void GitHubIssues::assign_to_me(const std::string& id) {
  const std::string url = repo_url() + "/issues/" + path_segment(id) + "/assignees";
  const std::string login = signed_in_login(*this);
  http::Request request = gh_post(url);
  set_json_body(request, codec::Json{{"assignees", {login}}});
  auto response = transport_.send(request, "GitHub assign");
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("GitHub assign failed ({}): {}", http::status_text(response.status), response.body));
}

CreatedIssue GitHubIssues::create_issue(const CreateIssueInput& input) {
  codec::Json body = codec::Json::object();
  body["title"] = input.title;
  const bool has_description = input.description && !input.description->empty();
  std::vector<std::string> labels;
  std::optional<size_t> chosen;
  std::vector<GhIssueFormTemplate> templates;
  if (auto selector = input.field_str("issue_type")) {
    templates = fetch_issue_templates();
    chosen = select_issue_template(templates, *selector);
  }
  if (chosen) {
    const auto& form = templates[*chosen];
    std::string rendered = format_template_body(input.fields_, fmt::format("tmpl{}", *chosen), form);
    if (has_description) {
      body["body"] = *input.description + "\n\n" + rendered;
    } else if (!rendered.empty()) {
      body["body"] = rendered;
    }
    labels = form.labels;
  } else if (has_description) {
    // Also when a template was asked for but none matched: the description is not lost.
    body["body"] = *input.description;
  }
  for (const auto& label : input.labels())
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  if (!labels.empty()) body["labels"] = labels;
  if (auto assignees = input.assignees(); !assignees.empty()) body["assignees"] = assignees;
  if (auto milestone = input.field_i64("milestone")) body["milestone"] = *milestone;
  http::Request request = gh_post(repo_url() + "/issues");
  set_json_body(request, body);
  auto issue = gh_request<GhIssue>(transport_.send(request, "GitHub create issue"));
  return {std::to_string(issue.number), std::move(issue.html_url)};
}

bool closes(const std::optional<std::string>& state_word) { return state_word == "close" || state_word == "closed"; }

IssueDetail GitHubIssues::update_issue(const std::string& id, const UpdateIssueInput& input) {
  const std::string url = repo_url() + "/issues/" + path_segment(id);
  codec::Json body = codec::Json::object();
  if (input.title) body["title"] = *input.title;
  if (input.description) body["body"] = *input.description;
  if (input.state) body["state"] = closes(input.state) ? "closed" : "open";
  if (auto labels = input.labels()) body["labels"] = *labels;
  if (auto assignees = input.assignees()) body["assignees"] = *assignees;
  if (auto milestone = input.field_i64("milestone")) body["milestone"] = *milestone;
  http::Request request = gh_patch(url);
  set_json_body(request, body);
  gh_request<GhIssue>(transport_.send(request, "GitHub update issue"));
  return get_issue(id);
}

std::vector<IssueStatusOption> GitHubIssues::list_all_statuses() { return default_supported_states(); }

}  // namespace vornelith::issues

#include "issues/github.hpp"

#include <utility>

#include "issues/endpoints.hpp"
#include "issues/provider_common.hpp"

namespace vornelith::issues {

namespace {

std::vector<IssueLabel> map_labels(std::vector<GhLabel>& labels) {
  std::vector<IssueLabel> out;
  out.reserve(labels.size());
  for (auto& l : labels) out.push_back({std::move(l.name), std::move(l.color)});
  return out;
}

std::vector<std::string> map_assignees(std::optional<std::vector<GhUser>>& assignees) {
  std::vector<std::string> out;
  if (!assignees) return out;
  for (auto& u : *assignees) out.push_back(std::move(u.login));
  return out;
}

}  // namespace

namespace {

// The members both neutral records take alike.
template <class Row>
void fill_common(Row& row, GhIssue& issue) {
  row.id = std::to_string(issue.number);
  row.url = std::move(issue.html_url);
  row.title = std::move(issue.title);
  row.is_closed = issue.state == "closed";
  row.state = std::move(issue.state);
  row.labels = map_labels(issue.labels);
  row.assignees = map_assignees(issue.assignees);
  row.created_at = std::move(issue.created_at);
  row.updated_at = std::move(issue.updated_at);
}

}  // namespace

IssueInfo GhIssue::into_info() && {
  IssueInfo info;
  fill_common(info, *this);
  info.body_preview = body_to_preview(body);
  info.comment_count = comments;
  return info;
}

IssueDetail GhIssue::into_detail(std::vector<IssueComment> issue_comments) && {
  IssueDetail detail;
  fill_common(detail, *this);
  detail.description = std::move(body);
  detail.author = user ? std::move(user->login) : std::string();
  detail.comments = std::move(issue_comments);
  if (milestone) detail.metadata["milestone"] = std::move(milestone->title);
  return detail;
}

IssueComment GhComment::into_comment() && {
  return {std::to_string(id), user ? std::move(user->login) : std::string(), body.value_or(""),
          std::move(created_at)};
}

GitHubIssues::GitHubIssues(const GitHubIssuesConfig& config)
    : owner_(config.owner), repo_(config.repo), token_(config.token), transport_({config.token}, provider_token_scope("github", config.host)) {
  TrackerEndpoints endpoints = tracker_endpoints();
  base_url_ = config.host == endpoints.github_public_host ? endpoints.github_api : https_base(config.host, "/api/v3");
}

std::string GitHubIssues::repo_url() const {
  return base_url_ + "/repos/" + path_segment(owner_) + "/" + path_segment(repo_);
}

http::Request GitHubIssues::build(std::string method, std::string url) const {
  return detail::make_request(std::move(method), std::move(url),
                              {{"Authorization", "Bearer " + token_},
                               {"Accept", "application/vnd.github+json"},
                               {"User-Agent", "Vornelith"}});
}

http::Request GitHubIssues::gh_get(std::string url) const { return build("GET", std::move(url)); }
http::Request GitHubIssues::gh_post(std::string url) const { return build("POST", std::move(url)); }
http::Request GitHubIssues::gh_patch(std::string url) const { return build("PATCH", std::move(url)); }

IssueDetail GitHubIssues::get_issue(const std::string& id) {
  std::string issue_url = repo_url() + "/issues/" + path_segment(id);
  GhIssue issue = gh_request<GhIssue>(transport_.send(gh_get(issue_url), "GitHub Issues"));

  auto page = gh_request<std::vector<GhComment>>(
      transport_.send(gh_get(issue_url + "/comments?per_page=100"), "GitHub Issues comments"));
  // One page only, whatever the server sent.
  if (page.size() > 100) page.resize(100);
  std::vector<IssueComment> comments;
  comments.reserve(page.size());
  for (auto& c : page) comments.push_back(std::move(c).into_comment());
  return std::move(issue).into_detail(std::move(comments));
}

// Listing, comments, assignment, statuses, creation and update are in github_issue_ops.cpp; the
// form is in github_forms.cpp.
IssueAttachment GitHubIssues::upload_attachment(const std::string&, const std::string&, const std::string&,
                                                const std::string&) {
  throw Error::invalid_operation(std::string(kUploadAttachmentUnsupported));
}
void GitHubIssues::delete_attachment(const std::string&, const std::string&) {
  throw Error::invalid_operation(std::string(kDeleteAttachmentUnsupported));
}

}  // namespace vornelith::issues

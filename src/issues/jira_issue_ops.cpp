// Jira's issue listing, comments, assignment and status list, over the client's request builders
// and records.

#include <fmt/format.h>

#include <future>
#include <string>
#include <vector>

#include "issues/jira.hpp"
#include "issues/jira_adf.hpp"
#include "issues/listing.hpp"

namespace vornelith::issues {

namespace {

struct JiraMyself {
  std::string accountId;
  static constexpr auto fields() { return codec::field_list(codec::field("accountId", &JiraMyself::accountId)); }
};

std::string_view jql_order(IssueSort sort) {
  switch (sort) {
    case IssueSort::UpdatedDesc: return "ORDER BY updated DESC";
    case IssueSort::UpdatedAsc: return "ORDER BY updated ASC";
    case IssueSort::CreatedDesc: return "ORDER BY created DESC";
    case IssueSort::CreatedAsc: return "ORDER BY created ASC";
  }
  return "ORDER BY updated DESC";
}

}  // namespace

std::string jql_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jira_list_jql(std::string_view project_key, std::string_view state, bool assigned_to_me, IssueSort sort) {
  std::string jql = "project=" + jql_quoted(project_key);
  if (state == "open") {
    jql += " AND statusCategory != Done";
  } else if (state == "closed") {
    jql += " AND statusCategory = Done";
  } else if (!state.empty()) {
    jql += " AND status = " + jql_quoted(state);
  }
  if (assigned_to_me) jql += " AND assignee = currentUser()";
  jql += " ";
  jql += jql_order(sort);
  return jql;
}

IssueListPage JiraIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                      const std::optional<std::string>& cursor) {
  std::string url = fmt::format(
      "{}/rest/api/3/search/jql?jql={}&maxResults=100&fields=summary,status,labels,assignee,creator,description,"
      "created,updated",
      base_url(), http::percent_encode(jira_list_jql(project_key(), state, assigned_to_me, sort)));
  if (cursor) url += "&nextPageToken=" + http::percent_encode(*cursor);
  // The status names go out beside the search (on a thread of their own, never the caller's
  // pool); their failure only leaves the default filters.
  auto statuses = std::async(std::launch::async, [this] { return fetch_project_statuses(); });
  std::optional<JiraSearchResult> search;
  std::exception_ptr failure;
  try {
    search = fetch_search_page(url);
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::string> names;
  try {
    names = statuses.get();
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);

  IssueListPage page;
  for (auto& issue : search->issues) page.issues.push_back(std::move(issue).into_info(web_base()));
  page.next_cursor = std::move(search->nextPageToken);
  page.supported_sorts.assign(kAllIssueSorts.begin(), kAllIssueSorts.end());
  page.supported_states = default_supported_states();
  for (auto& name : names) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "open" && lower != "closed") page.supported_states.push_back({name, name});
  }
  return page;
}

IssueComment JiraIssues::add_comment(const std::string& id, const std::string& body) {
  http::Request request = jira_post(issue_url(id) + "/comment");
  set_json_body(request, codec::Json{{"body", jira::text_to_adf(body)}});
  auto comment = transport_.decode<JiraComment>(send_ok(request, "Jira add comment", "Jira API error"), kApi);
  IssueComment out;
  out.id = std::move(comment.id);
  if (comment.author && comment.author->displayName) out.author = *comment.author->displayName;
  out.body = jira::adf_to_text(comment.body);
  out.created_at = comment.created.value_or("");
  return out;
}

void JiraIssues::assign_to_me(const std::string& id) {
  const std::string url = issue_url(id) + "/assignee";
  auto me = transport_.decode<JiraMyself>(
      send_ok(jira_get(base_url() + "/rest/api/3/myself"), "Jira myself", "Jira API error"), kApi);
  http::Request request = jira_put(url);
  codec::Json body = codec::Json::object();
  body["accountId"] = me.accountId;
  set_json_body(request, body);
  send_ok(request, "Jira assign", "Jira assign failed");
}

std::vector<IssueStatusOption> JiraIssues::list_all_statuses() {
  std::vector<IssueStatusOption> out;
  for (auto& name : fetch_project_statuses()) out.push_back({name, name});
  return out;
}

}  // namespace vornelith::issues

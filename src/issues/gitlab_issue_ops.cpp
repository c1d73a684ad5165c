// GitLab's issue listing, comments and assignment, over the client's request builders and records.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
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

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// GitLab user ids: each text read as a signed 64-bit decimal number ("+" allowed); others dropped.
codec::Json user_ids(const std::vector<std::string>& texts) {
  codec::Json ids = codec::Json::array();
  for (const auto& t : texts) {
    std::string_view text = t;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) ids.push_back(value);
  }
  return ids;
}

}  // namespace

namespace {

bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The label names GitLab reads from `labels` sent joined by commas, none of `board` among them:
// each text cut at its commas, each piece without the blanks around it ("x, Doing" names Doing),
// the empty ones and repeats left out.
std::vector<std::string> off_board(const std::vector<std::string>& labels, const std::vector<std::string>& board) {
  constexpr std::string_view kBlank{" \t\n\v\f\r\0", 7};
  std::vector<std::string> names;
  for (const std::string& text : labels) {
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = std::min(text.find(',', start), text.size());
      std::string_view piece = std::string_view(text).substr(start, end - start);
      const size_t first = piece.find_first_not_of(kBlank);
      piece = first == std::string_view::npos ? std::string_view() : piece.substr(first, piece.find_last_not_of(kBlank) - first + 1);
      std::string name(piece);
      if (!name.empty() && !among(board, name) && !among(names, name)) names.push_back(std::move(name));
      start = end + 1;
    }
  }
  return names;
}

// The board's labels for a change of labels alone: without them no status label can be told apart.
std::vector<std::string> board_for_labels(const std::function<std::vector<std::string>()>& board_labels) {
  try {
    return board_labels();
  } catch (const std::exception& e) {
    throw Error::forge(fmt::format(
        "GitLab board lists could not be read, so the labels were not changed (the issue's status is its board "
        "label, which they would replace): {}",
        e.what()));
  }
}

}  // namespace

std::vector<std::string> gitlab_create_labels(const std::vector<std::string>& labels, bool use_board_statuses,
                                              const std::function<std::vector<std::string>()>& board_labels) {
  if (!use_board_statuses || labels.empty()) return labels;
  return off_board(labels, board_for_labels(board_labels));
}

codec::Json gitlab_update_body(const UpdateIssueInput& input, bool use_board_statuses,
                               const std::function<std::vector<std::string>()>& board_labels,
                               const std::function<std::vector<std::string>()>& current_labels) {
  codec::Json body = codec::Json::object();
  if (input.title) body["title"] = *input.title;
  if (input.description) body["description"] = *input.description;
  if (input.state) body["state_event"] = closes(input.state) ? "close" : "reopen";
  if (auto labels = input.labels()) body["labels"] = join(*labels);
  auto status = input.field_str("status");
  if (status && use_board_statuses) {
    std::optional<std::vector<std::string>> board;
    try {
      board = board_labels();
    } catch (const std::exception&) {
    }
    if (!body.contains("labels")) {
      // The target itself stays out of "remove_labels": GitLab removes after adding, so it
      // would leave the issue without any status label.
      std::vector<std::string> others;
      if (board)
        for (const auto& label : *board)
          if (label != *status) others.push_back(label);
      if (!others.empty()) body["remove_labels"] = join(others);
      body["add_labels"] = *status;
    } else {
      std::vector<std::string> kept = off_board(*input.labels(), board.value_or(std::vector<std::string>{}));
      std::erase(kept, *status);
      kept.push_back(*status);
      body["labels"] = join(kept);
    }
  } else if (use_board_statuses && body.contains("labels")) {
    // The labels alone: the issue stays in its list, whatever they name.
    const std::vector<std::string> board = board_for_labels(board_labels);
    std::vector<std::string> kept = off_board(*input.labels(), board);
    if (!board.empty())
      for (auto& label : current_labels())
        if (among(board, label) && !among(kept, label)) kept.push_back(std::move(label));
    body["labels"] = join(kept);
  }
  if (auto milestone = input.field_i64("milestone")) body["milestone_id"] = *milestone;
  if (auto due = input.field_str("due_date")) body["due_date"] = *due;
  if (auto weight = input.field_i64("weight")) body["weight"] = *weight;
  if (auto assignees = input.assignees()) body["assignee_ids"] = user_ids(*assignees);
  return body;
}

CreatedIssue GitLabIssues::create_issue(const CreateIssueInput& input) {
  codec::Json body = codec::Json::object();
  body["title"] = input.title;
  if (input.description) body["description"] = *input.description;
  const auto labels = gitlab_create_labels(input.labels(), use_board_statuses(), [this] { return fetch_board_labels(); });
  if (!labels.empty()) body["labels"] = join(labels);
  if (auto ids = user_ids(input.assignees()); !ids.empty()) body["assignee_ids"] = ids;
  if (auto milestone = input.field_i64("milestone")) body["milestone_id"] = *milestone;
  if (auto due = input.field_str("due_date")) body["due_date"] = *due;
  if (auto weight = input.field_i64("weight")) body["weight"] = *weight;
  if (auto type = input.field_str("issue_type")) body["issue_type"] = *type;
  http::Request request = gl_post(project_url() + "/issues");
  set_json_body(request, body);
  auto issue = gl_request<GlIssue>(transport_.send(request, "GitLab create issue"));
  return {std::to_string(issue.iid), std::move(issue.web_url)};
}

IssueDetail GitLabIssues::update_issue(const std::string& id, const UpdateIssueInput& input) {
  const std::string url = project_url() + "/issues/" + path_segment(id);
  http::Request request = gl_put(url);
  set_json_body(request, gitlab_update_body(
                             input, use_board_statuses(), [this] { return fetch_board_labels(); },
                             [&] {
                               auto issue = gl_request(transport_.send(gl_get(url), "GitLab Issues"));
                               return issue.labels.value_or(std::vector<std::string>{});
                             }));
  auto response = transport_.send(request, "GitLab update issue");
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("GitLab update issue failed ({}): {}", http::status_text(response.status), response.body));
  return get_issue(id);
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

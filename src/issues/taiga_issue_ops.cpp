// Taiga's user-story listing, comments, assignment and status list, over the client's requests
// and records.

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "issues/listing.hpp"
#include "issues/taiga.hpp"

namespace vornelith::issues {

namespace {

std::string_view taiga_order(IssueSort sort) {
  switch (sort) {
    case IssueSort::UpdatedDesc: return "-modified_date";
    case IssueSort::UpdatedAsc: return "modified_date";
    case IssueSort::CreatedDesc: return "-created_date";
    case IssueSort::CreatedAsc: return "created_date";
  }
  return "-modified_date";
}

// A signed 64-bit decimal number, an optional leading "+" or "-".
std::optional<int64_t> status_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t my_user_id(const TaigaIssues& client) {
  return client.taiga_request<TaigaMe>(client.transport().send(client.taiga_get(client.base() + "/users/me"), "Taiga me")).id;
}

// PATCHes the story with `body` and the version it was read at.
void patch_story(const TaigaIssues& client, int64_t story, codec::Json body, std::string_view step,
                 std::string_view failure) {
  http::Request request = client.taiga_patch(fmt::format("{}/userstories/{}", client.base(), story));
  set_json_body(request, body);
  auto response = client.transport().send(request, step);
  if (!response.ok())
    throw client.transport().forge_error(
        fmt::format("{} ({}): {}", failure, http::status_text(response.status), response.body));
}

std::vector<IssueStatusOption> status_options(const std::vector<TaigaProjectStatus>& statuses) {
  std::vector<IssueStatusOption> out;
  for (const auto& s : statuses) out.push_back({std::to_string(s.id), s.name});
  return out;
}

}  // namespace

IssueListPage TaigaIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                       const std::optional<std::string>& cursor) {
  const uint32_t page = page_from_cursor(cursor);
  std::string url = fmt::format("{}/userstories?project={}&order_by={}&page_size=100&page={}", base(),
                                http::percent_encode(project_id()), taiga_order(sort), page);
  if (state == "open") {
    url += "&status__is_archived=false&status__is_closed=false";
  } else if (state == "closed") {
    url += "&status__is_closed=true";
  } else if (auto id = status_id(state)) {
    url += "&status=" + std::to_string(*id);
  }
  if (assigned_to_me) url += "&assigned_to=" + std::to_string(my_user_id(*this));

  // The statuses go out beside the page (a thread of their own); their failure only leaves the
  // default filters.
  auto statuses = std::async(std::launch::async, [this] { return fetch_statuses(); });
  std::optional<std::vector<TaigaUserStory>> stories;
  bool next = false;
  std::exception_ptr failure;
  try {
    http::Response response = transport_.send(taiga_get(url), "Taiga");
    next = response.header("x-pagination-next").has_value();
    stories = taiga_request<std::vector<TaigaUserStory>>(response);
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<TaigaProjectStatus> found;
  try {
    found = statuses.get();
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);

  IssueListPage result;
  for (auto& story : *stories) result.issues.push_back(std::move(story).into_info(base(), project_id()));
  if (next) result.next_cursor = std::to_string(uint64_t{page} + 1);
  result.supported_sorts.assign(kAllIssueSorts.begin(), kAllIssueSorts.end());
  result.supported_states = default_supported_states();
  for (auto& option : status_options(found)) result.supported_states.push_back(std::move(option));
  return result;
}

IssueComment TaigaIssues::add_comment(const std::string& id, const std::string& body) {
  StoryRef story = resolve_story(id);
  codec::Json patch = codec::Json::object();
  patch["comment"] = body;
  patch["version"] = story.version;
  patch_story(*this, story.id, patch, "Taiga add comment", "Taiga add comment failed");
  auto history = taiga_request<std::vector<TaigaHistoryEntry>>(
      transport_.send(taiga_get(fmt::format("{}/history/userstory/{}", base(), story.id)), "Taiga history"));
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->comment.empty()) continue;
    std::string author;
    if (it->user) author = it->user->name ? *it->user->name : it->user->username.value_or("");
    return {std::move(it->id), std::move(author), std::move(it->comment), std::move(it->created_at)};
  }
  throw Error::forge("Comment was added but not found in history");
}

void TaigaIssues::assign_to_me(const std::string& id) {
  const int64_t me = my_user_id(*this);
  StoryRef story = resolve_story(id);
  codec::Json patch = codec::Json::object();
  patch["assigned_to"] = me;
  patch["version"] = story.version;
  patch_story(*this, story.id, patch, "Taiga assign", "Taiga assign failed");
}

std::vector<IssueStatusOption> TaigaIssues::list_all_statuses() { return status_options(fetch_statuses()); }

}  // namespace vornelith::issues

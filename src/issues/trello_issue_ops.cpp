// Trello's card listing, card update, comments, assignment and status list, over the client's
// requests and records.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "issues/listing.hpp"
#include "issues/trello.hpp"

namespace vornelith::issues {

namespace {

std::vector<IssueStatusOption> trello_states(const std::vector<TrelloList>& lists) {
  std::vector<IssueStatusOption> states{{"open", "All Open"}, {"closed", "All Closed"}};
  for (const auto& list : lists) states.push_back({list.id, list.name});
  return states;
}

}  // namespace

IssueListPage TrelloIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                        const std::optional<std::string>&) {
  std::string filter = "open";
  std::optional<std::string> list_filter;
  if (state == "closed") {
    filter = "closed";
  } else if (state.empty()) {
    filter = "all";
  } else if (state != "open") {
    list_filter = state;
  }
  // The lists and the member go out beside the cards, each on a thread of its own.
  auto lists = std::async(std::launch::async, [this] { return fetch_board_lists(); });
  auto member = std::async(std::launch::async, [this, assigned_to_me] { return fetch_my_member_id(assigned_to_me); });
  std::optional<std::vector<TrelloCard>> cards;
  std::exception_ptr failure;
  try {
    cards = fetch_board_cards(board_cards_url(filter));
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<TrelloList> open_lists;
  try {
    open_lists = lists.get();
  } catch (const std::exception&) {
  }
  std::optional<std::string> member_id;
  try {
    member_id = member.get();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);

  IssueListPage page;
  for (auto& card : *cards) {
    if (member_id) {
      const auto& ids = card.idMembers;
      if (!ids || std::find(ids->begin(), ids->end(), *member_id) == ids->end()) continue;
    }
    if (list_filter && card.idList != *list_filter) continue;
    page.issues.push_back(std::move(card).into_info());
  }
  // A card carries one time, its last activity: the created orders sort by it too.
  const bool descending = sort == IssueSort::UpdatedDesc || sort == IssueSort::CreatedDesc;
  std::stable_sort(page.issues.begin(), page.issues.end(), [descending](const IssueInfo& a, const IssueInfo& b) {
    return descending ? a.updated_at > b.updated_at : a.updated_at < b.updated_at;
  });
  page.supported_sorts.assign(kAllIssueSorts.begin(), kAllIssueSorts.end());
  page.supported_states = trello_states(open_lists);
  return page;
}

IssueDetail TrelloIssues::update_issue(const std::string& id, const UpdateIssueInput& input) {
  const std::string card = path_segment(id);
  codec::Json body = codec::Json::object();
  if (input.title) body["name"] = *input.title;
  if (input.description) body["desc"] = *input.description;
  if (input.state) body["closed"] = closes(input.state);
  // The complete new sets, in place of the card's; a given empty list clears them.
  if (auto labels = input.labels()) body["idLabels"] = fmt::format("{}", fmt::join(*labels, ","));
  if (auto members = input.assignees()) body["idMembers"] = fmt::format("{}", fmt::join(*members, ","));
  if (auto due = input.field_str("due_date")) body["due"] = *due;
  http::Request put = request("PUT", url("/cards/" + card));
  set_json_body(put, body);
  http::Response response = transport_.send(put, "Trello update card");
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("Trello update card failed ({}): {}", http::status_text(response.status), response.body));
  // The card is changed: custom field values are written best effort, then it is read back.
  write_custom_fields(id, input.fields_);
  return get_issue(id);
}

IssueComment TrelloIssues::add_comment(const std::string& id, const std::string& body) {
  http::Request post = request("POST", url("/cards/" + path_segment(id) + "/actions/comments"));
  set_json_body(post, codec::Json{{"text", body}});
  http::Response response = transport_.send(post, "Trello add comment");
  auto action = decode<TrelloAction>(transport_.expect_ok(response, "Trello"));
  std::string author;
  if (action.memberCreator)
    author = !action.memberCreator->username.empty() ? action.memberCreator->username
                                                     : action.memberCreator->fullName.value_or("");
  return {std::move(action.id), std::move(author), action.data.text.value_or(""), std::move(action.date)};
}

void TrelloIssues::assign_to_me(const std::string& id) {
  const std::string path = "/cards/" + path_segment(id) + "/idMembers";
  const std::string member = *fetch_my_member_id(true);
  http::Response response =
      transport_.send(request("POST", url(path, "value=" + http::percent_encode(member))), "Trello assign");
  if (!response.ok())
    throw transport_.forge_error(
        fmt::format("Trello assign failed ({}): {}", http::status_text(response.status), response.body));
}

std::vector<IssueStatusOption> TrelloIssues::list_all_statuses() { return trello_states(fetch_board_lists()); }

}  // namespace vornelith::issues

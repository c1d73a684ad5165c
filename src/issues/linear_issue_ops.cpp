// Linear's issue listing, comments, assignment and status list, over the client's GraphQL request.

#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "issues/linear.hpp"
#include "issues/listing.hpp"

namespace vornelith::issues {

namespace {

using codec::Json;

struct CommentCreate {
  bool success = false;
  std::optional<LinearComment> comment;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("success", &CommentCreate::success), field("comment", &CommentCreate::comment));
  }
};
struct CommentCreateData {
  CommentCreate commentCreate;
  static constexpr auto fields() { return codec::field_list(codec::field("commentCreate", &CommentCreateData::commentCreate)); }
};
struct Viewer {
  std::string id;
  static constexpr auto fields() { return codec::field_list(codec::field("id", &Viewer::id)); }
};
struct ViewerData {
  Viewer viewer;
  static constexpr auto fields() { return codec::field_list(codec::field("viewer", &ViewerData::viewer)); }
};
struct Success {
  bool success = false;
  static constexpr auto fields() { return codec::field_list(codec::field("success", &Success::success)); }
};
struct IssueUpdateData {
  Success issueUpdate;
  static constexpr auto fields() { return codec::field_list(codec::field("issueUpdate", &IssueUpdateData::issueUpdate)); }
};

constexpr std::string_view kCommentMutation = R"(mutation($issueId: String!, $body: String!) {
  commentCreate(input: { issueId: $issueId, body: $body }) {
    success
    comment { id body user { name } createdAt }
  }
})";
constexpr std::string_view kViewerQuery = "query { viewer { id } }";
constexpr std::string_view kAssignMutation = R"(mutation($issueId: String!, $assigneeId: String!) {
  issueUpdate(id: $issueId, input: { assigneeId: $assigneeId }) {
    success
  }
})";

}  // namespace

std::string graphql_quoted(std::string_view text) { return jql_quoted(text); }

std::string linear_list_query(std::string_view state, bool assigned_to_me, IssueSort sort, bool with_cursor) {
  std::string state_filter;
  if (state == "open") {
    state_filter = "\n      state: { type: { nin: [\"completed\", \"canceled\"] } }";
  } else if (state == "closed") {
    state_filter = "\n      state: { type: { in: [\"completed\", \"canceled\"] } }";
  } else if (!state.empty()) {
    state_filter = "\n      state: { name: { eq: " + graphql_quoted(state) + " } }";
  }
  const std::string assignee = assigned_to_me ? "\n      assignee: { isMe: { eq: true } }" : "";
  const bool updated = sort == IssueSort::UpdatedDesc || sort == IssueSort::UpdatedAsc;
  return fmt::format(R"(query($teamKey: String!{}) {{
  issues(
    filter: {{
      team: {{ key: {{ eq: $teamKey }} }}{}{}
    }}
    orderBy: {}{}
    first: 100
  ) {{
    nodes {{
      identifier
      url
      title
      description
      state {{ name type }}
      labels {{ nodes {{ id name color }} }}
      assignee {{ name }}
      creator {{ name }}
      createdAt
      updatedAt
    }}
    pageInfo {{
      hasNextPage
      endCursor
    }}
  }}
}})",
                     with_cursor ? ", $after: String" : "", state_filter, assignee, updated ? "updatedAt" : "createdAt",
                     with_cursor ? "\n    after: $after" : "");
}

IssueListPage LinearIssues::list_issues(const std::string& state, bool assigned_to_me, IssueSort sort,
                                        const std::optional<std::string>& cursor) {
  Json variables = Json::object();
  variables["teamKey"] = team_key();
  if (cursor) variables["after"] = *cursor;
  const std::string query = linear_list_query(state, assigned_to_me, sort, cursor.has_value());
  // The workflow states go out beside the page (a thread of their own); their failure only leaves
  // the default filters.
  auto states = std::async(std::launch::async, [this] { return fetch_workflow_states(); });
  std::optional<LinearIssuesData> data;
  std::exception_ptr failure;
  try {
    data = graphql<LinearIssuesData>(query, variables);
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::string> names;
  try {
    names = states.get();
  } catch (const std::exception&) {
  }
  if (failure) std::rethrow_exception(failure);

  IssueListPage page;
  for (auto& node : data->issues.nodes) page.issues.push_back(std::move(node).into_info());
  if (data->issues.pageInfo.hasNextPage) page.next_cursor = data->issues.pageInfo.endCursor;
  page.supported_sorts = {IssueSort::UpdatedDesc, IssueSort::CreatedDesc};
  page.supported_states = default_supported_states();
  for (auto& name : names) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "open" && lower != "closed") page.supported_states.push_back({name, name});
  }
  return page;
}

IssueComment LinearIssues::add_comment(const std::string& id, const std::string& body) {
  Json variables = Json::object();
  variables["issueId"] = id;
  variables["body"] = body;
  auto created = graphql<CommentCreateData>(kCommentMutation, variables).commentCreate;
  if (!created.success) throw Error::forge("Linear comment creation failed");
  if (!created.comment) throw Error::forge("Linear returned no comment after creation");
  auto& c = *created.comment;
  return {std::move(c.id), c.user ? std::move(c.user->name) : std::string(), std::move(c.body), std::move(c.createdAt)};
}

void LinearIssues::assign_to_me(const std::string& id) {
  std::string viewer = graphql<ViewerData>(kViewerQuery, Json::object()).viewer.id;
  Json variables = Json::object();
  variables["issueId"] = id;
  variables["assigneeId"] = viewer;
  if (!graphql<IssueUpdateData>(kAssignMutation, variables).issueUpdate.success)
    throw Error::forge("Linear issue assignment failed");
}

std::vector<IssueStatusOption> LinearIssues::list_all_statuses() {
  std::vector<IssueStatusOption> out;
  for (auto& state : fetch_team_states_with_ids()) out.push_back({std::move(state.id), std::move(state.name)});
  return out;
}

}  // namespace vornelith::issues

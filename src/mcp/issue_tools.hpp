#pragma once
// The issue tools of the project an agent works in: the tracker's open (or other) issues, a
// comment on one issue, and what the tracker offers. They map the directory to a project, not a
// session, and resolve the project's tracker afresh on every call.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::issue_tools {

struct ListIssuesParams {
  std::string directory;
  std::optional<std::string> state;    // absent or null: "open"
  std::optional<bool> assigned_to_me;  // absent or null: false
  static constexpr std::string_view kRecordName = "ListIssuesParams";
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("directory", &ListIssuesParams::directory), field("state", &ListIssuesParams::state),
                           field("assigned_to_me", &ListIssuesParams::assigned_to_me));
  }
};

struct AddIssueCommentParams {
  std::string directory;
  std::string issue_id;
  std::string body;
  static constexpr std::string_view kRecordName = "AddIssueCommentParams";
  static constexpr auto fields() {
    using codec::field;
    return std::make_tuple(field("directory", &AddIssueCommentParams::directory),
                           field("issue_id", &AddIssueCommentParams::issue_id),
                           field("body", &AddIssueCommentParams::body));
  }
};

boost::asio::awaitable<JsonRpcResponse> handle_list_issues(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_add_issue_comment(std::optional<Json> arguments,
                                                                 std::optional<Json> id, state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_get_issue_tracker_capabilities(std::optional<Json> arguments,
                                                                              std::optional<Json> id,
                                                                              state::AppState app);

}  // namespace vornelith::mcp::issue_tools

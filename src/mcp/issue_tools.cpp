// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/issue_tools.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"

namespace vornelith::mcp::issue_tools {

namespace {

auto logger() {
  static auto l = log::get("vornelith::mcp::tools");
  return l;
}

// The project of the directory and its tracker, or the answer: -32603 for a directory of no
// project, a failed result when the tracker does not resolve. Blocking.
std::variant<ResolvedIssueTracker, JsonRpcResponse> project_tracker(state::AppState& app, const std::string& directory,
                                                                    const std::optional<Json>& id) {
  auto project_id = session_context::resolve_project_by_directory(app, directory);
  if (!project_id) return internal_error(id, "No project found for directory: " + directory);
  try {
    return resolve_issue_tracker(app, *project_id);
  } catch (const std::exception& e) {
    return failed_answer(id, std::string("Failed to connect to issue tracker: ") + e.what());
  }
}

std::string issue_list_text(const issues::IssueListPage& page) {
  std::string out = fmt::format("# Issues ({})\n\n", page.issues.size());
  for (const auto& issue : page.issues) {
    out += fmt::format("{} **{}** — {}\n  State: {} | Updated: {}\n", issue.is_closed ? "✔" : "○", issue.id,
                       issue.title, issue.state, issue.updated_at);
    if (issue.body_preview) out += fmt::format("  {}\n", *issue.body_preview);
    out += "\n";
  }
  if (page.next_cursor) out += fmt::format("_More results available (cursor: {})_\n", *page.next_cursor);
  return out;
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> handle_list_issues(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app) {
  auto read = read_params<ListIssuesParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  ListIssuesParams params = std::move(std::get<ListIssuesParams>(read));
  auto blocking = run_blocking(app, [app, params, id]() mutable -> JsonRpcResponse {
    auto tracker = project_tracker(app, params.directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&tracker)) return std::move(*answer);
    auto& client = std::get<ResolvedIssueTracker>(tracker).client;
    try {
      auto page = client->list_issues(params.state.value_or("open"), params.assigned_to_me.value_or(false),
                                      issues::IssueSort::UpdatedDesc, std::nullopt);
      return text_answer(id, issue_list_text(page));
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to list issues: ") + e.what());
    }
  });
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<JsonRpcResponse> handle_add_issue_comment(std::optional<Json> arguments,
                                                                 std::optional<Json> id, state::AppState app) {
  auto read = read_params<AddIssueCommentParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  AddIssueCommentParams params = std::move(std::get<AddIssueCommentParams>(read));
  auto blocking = run_blocking(app, [app, params, id]() mutable -> JsonRpcResponse {
    auto tracker = project_tracker(app, params.directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&tracker)) return std::move(*answer);
    auto& client = std::get<ResolvedIssueTracker>(tracker).client;
    issues::IssueComment comment;
    try {
      comment = client->add_comment(params.issue_id, params.body);
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to add comment: ") + e.what());
    }
    logger()->info("MCP: add_issue_comment on issue {} by {}", params.issue_id, comment.author);
    return text_answer(id, fmt::format("Comment added to issue {} by {}", params.issue_id, comment.author));
  });
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<JsonRpcResponse> handle_get_issue_tracker_capabilities(std::optional<Json> arguments,
                                                                              std::optional<Json> id,
                                                                              state::AppState app) {
  auto read = read_params<DirectoryParams>(arguments, id, kMissingDirectoryParameter);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  std::string directory = std::get<DirectoryParams>(read).directory;
  auto blocking = run_blocking(app, [app, directory, id]() mutable -> JsonRpcResponse {
    auto tracker = project_tracker(app, directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&tracker)) return std::move(*answer);
    // Every tracker offers the four; what the call proves is that the project's tracker resolves.
    return text_answer(id, "Issue tracker capabilities:\n- Create: yes\n- Edit: yes\n- Close/Reopen: yes\n- Comment: yes");
  });
  co_return co_await std::move(blocking);
}

}  // namespace vornelith::mcp::issue_tools

#include "mcp/tools.hpp"

#include <array>

#include "mcp/check_tools.hpp"
#include "mcp/checkpoint_restore_tools.hpp"
#include "mcp/checkpoint_tools.hpp"
#include "mcp/diff_tools.hpp"
#include "mcp/git_workflow_tools.hpp"
#include "mcp/excavator_tools.hpp"
#include "mcp/issue_tools.hpp"
#include "mcp/pr_review_tools.hpp"
#include "mcp/repo_git_tool.hpp"
#include "mcp/timeline_tools.hpp"
#include "mcp/workspace_tools.hpp"

namespace vornelith::mcp {

namespace {

struct ToolRoute {
  std::string_view name;
  ToolHandler handler;  // nullptr: not built yet
};

// One row per name, in the catalogue's order.
constexpr std::array<ToolRoute, 35> kRoutes = {{
    {"prepare_pull_request", &git_workflow_tools::handle_prepare_pr},
    {"prepare_merge", &git_workflow_tools::handle_prepare_merge},
    {"push", &git_workflow_tools::handle_push},
    {"pull", &git_workflow_tools::handle_pull},
    {"get_app_url", &git_workflow_tools::handle_get_app_url},
    {"get_review_threads", &pr_review_tools::handle_get_review_threads},
    {"create_pr_comment", &pr_review_tools::handle_create_pr_comment},
    {"edit_pr_comment", &pr_review_tools::handle_edit_pr_comment},
    {"reply_to_pr_thread", &pr_review_tools::handle_reply_to_pr_thread},
    {"list_checks", &check_tools::handle_list_checks},
    {"create_issue", &issue_tools::handle_create_issue},
    {"update_issue", &issue_tools::handle_update_issue},
    {"get_issue_details", &issue_tools::handle_get_issue_details},
    {"add_issue_comment", &issue_tools::handle_add_issue_comment},
    {"delete_issue_attachment", &issue_tools::handle_delete_issue_attachment},
    {"list_issues", &issue_tools::handle_list_issues},
    {"get_issue_tracker_capabilities", &issue_tools::handle_get_issue_tracker_capabilities},
    {"wiki", &issue_tools::handle_wiki},
    {"excavator_list", &inspection_tools::handle_excavator_list},
    {"excavator_add", &inspection_tools::handle_excavator_add},
    {"get_library_source", &inspection_tools::handle_get_library_source},
    {"workspace_status", workspace_tools::handle_workspace_status},
    {"workspace_diff", workspace_tools::handle_workspace_diff},
    {"workspace_semantic_summary", workspace_tools::handle_workspace_semantic_summary},
    {"timeline_log", &timeline_tools::handle_timeline_log},
    {"timeline_graph", timeline_tools::handle_timeline_graph},
    {"create_checkpoint", &checkpoint_tools::handle_create_snapshot},
    {"create_snapshot", &checkpoint_tools::handle_create_snapshot},
    {"save_wip_checkpoint", &checkpoint_tools::handle_save_wip_checkpoint},
    {"restore_checkpoint", checkpoint_tools::handle_restore_checkpoint},
    {"create_merge_checkpoint", checkpoint_tools::handle_create_merge_checkpoint},
    {"get_checkpoint_semantic_diff", timeline_tools::handle_get_checkpoint_semantic_diff},
    {"checkpoint_diff", diff_tools::handle_checkpoint_diff},
    {"pr_diff", diff_tools::handle_pr_diff},
    {"repo_git", &repo_git_tool::handle_repo_git},
}};

}  // namespace

std::optional<ToolHandler> find_tool(std::string_view name) {
  for (const ToolRoute& route : kRoutes)
    if (route.name == name) return route.handler;
  return std::nullopt;
}

bool is_routed_tool(std::string_view name) { return find_tool(name).has_value(); }

boost::asio::awaitable<JsonRpcResponse> dispatch_tool_call(std::optional<Json> id, std::string name,
                                                           std::optional<Json> arguments, state::AppState app) {
  std::optional<ToolHandler> handler = find_tool(name);
  if (!handler) co_return invalid_params(std::move(id), "Unknown tool: " + name);
  if (!*handler) co_return failed_answer(std::move(id), "Tool " + name + " is not available yet");
  // Awaited as a named value: gcc 12 may destroy a call's argument temporaries twice when the
  // call sits inside a co_await expression.
  auto answer = (*handler)(std::move(arguments), std::move(id), std::move(app));
  co_return co_await std::move(answer);
}

}  // namespace vornelith::mcp

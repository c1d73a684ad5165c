#include "mcp/tools.hpp"

#include <array>

#include "mcp/checkpoint_restore_tools.hpp"
#include "mcp/diff_tools.hpp"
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
    {"prepare_pull_request", nullptr},
    {"prepare_merge", nullptr},
    {"push", nullptr},
    {"pull", nullptr},
    {"get_app_url", nullptr},
    {"get_review_threads", nullptr},
    {"create_pr_comment", nullptr},
    {"edit_pr_comment", nullptr},
    {"reply_to_pr_thread", nullptr},
    {"list_checks", nullptr},
    {"create_issue", nullptr},
    {"update_issue", nullptr},
    {"get_issue_details", nullptr},
    {"add_issue_comment", nullptr},
    {"delete_issue_attachment", nullptr},
    {"list_issues", nullptr},
    {"get_issue_tracker_capabilities", nullptr},
    {"wiki", nullptr},
    {"excavator_list", nullptr},
    {"excavator_add", nullptr},
    {"get_library_source", nullptr},
    {"workspace_status", workspace_tools::handle_workspace_status},
    {"workspace_diff", workspace_tools::handle_workspace_diff},
    {"workspace_semantic_summary", workspace_tools::handle_workspace_semantic_summary},
    {"timeline_log", nullptr},
    {"timeline_graph", timeline_tools::handle_timeline_graph},
    {"create_checkpoint", nullptr},
    {"create_snapshot", nullptr},
    {"save_wip_checkpoint", nullptr},
    {"restore_checkpoint", checkpoint_tools::handle_restore_checkpoint},
    {"create_merge_checkpoint", checkpoint_tools::handle_create_merge_checkpoint},
    {"get_checkpoint_semantic_diff", timeline_tools::handle_get_checkpoint_semantic_diff},
    {"checkpoint_diff", diff_tools::handle_checkpoint_diff},
    {"pr_diff", diff_tools::handle_pr_diff},
    {"repo_git", nullptr},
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
  co_return co_await (*handler)(std::move(arguments), std::move(id), std::move(app));
}

}  // namespace vornelith::mcp

#include "mcp/tools.hpp"

#include <array>

namespace vornelith::mcp {

namespace {

constexpr std::array<std::string_view, 35> kRoutedTools = {
    "prepare_pull_request", "prepare_merge", "push", "pull", "get_app_url", "get_review_threads",
    "create_pr_comment", "edit_pr_comment", "reply_to_pr_thread", "list_checks", "create_issue",
    "update_issue", "get_issue_details", "add_issue_comment", "delete_issue_attachment", "list_issues",
    "get_issue_tracker_capabilities", "wiki", "excavator_list", "excavator_add", "get_library_source",
    "workspace_status", "workspace_diff", "workspace_semantic_summary", "timeline_log", "timeline_graph",
    "create_checkpoint", "create_snapshot", "save_wip_checkpoint", "restore_checkpoint",
    "create_merge_checkpoint", "get_checkpoint_semantic_diff", "checkpoint_diff", "pr_diff", "repo_git",
};

}  // namespace

bool is_routed_tool(std::string_view name) {
  for (std::string_view tool : kRoutedTools)
    if (tool == name) return true;
  return false;
}

Json tool_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (is_error) result["isError"] = true;
  return result;
}

boost::asio::awaitable<JsonRpcResponse> dispatch_tool_call(std::optional<Json> id, std::string name,
                                                           std::optional<Json> /*arguments*/, state::AppState /*app*/) {
  if (!is_routed_tool(name)) co_return JsonRpcResponse::error_response(std::move(id), kInvalidParams, "Unknown tool: " + name);
  co_return JsonRpcResponse::success(std::move(id), tool_result("Tool " + name + " is not available yet", true));
}

}  // namespace vornelith::mcp

#include "common/codec.hpp"
#include "mcp/protocol.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vornelith::mcp {

namespace {

// 22 lines; every line but the last ends with a space; no line feed at the end.
constexpr std::string_view kInstructions = R"instructions(Vornelith provides tools for repo inspection, web application management, PR review, and issue tracking. 

Your working directory IS a real git worktree. You can run read-only git commands directly in it: `git status`, `git log`, `git diff`, `git show`, `git blame`, `git ls-files`, `git ls-tree`, `git for-each-ref`, `git rev-parse`, `git cat-file`, `git name-rev`, `git describe`. HEAD points at the session's line ref (`refs/vornelith/sessions/<sid>/lines/<line-id>`), and each checkpoint is a real git commit on that line. 

Writing / mutating git commands are BLOCKED by a PATH shim and would error out anyway: do not run `git commit`, `git push`, `git pull`, `git fetch`, `git rebase`, `git merge`, `git checkout` (to switch branches), `git branch`, `git tag`, `git reset` (non-path form), `git clean`, `git stash`, `git config --add`/`--set`, or `gh pr ...`. Use the matching Vornelith tool instead - the substrate engines do the equivalent operation with the bookkeeping a raw git command would skip. 

Mapping from git ops to Vornelith MCP tools (use the MCP version for substrate-aware behavior; use raw git for plain inspection): 
  - `git diff` / `git diff --name-only` of in-progress edits → `workspace_diff`, `workspace_status`, `workspace_semantic_summary` (adds AST-aware semantic structure) 
  - `git log` of the SESSION's checkpoints → `timeline_log`, `timeline_graph` (adds kind/title/WIP classification) 
  - `git show <commit>` / `git diff <commit>` of a session checkpoint → `checkpoint_diff` (adds semantic structure) 
  - `git diff origin/<base>...HEAD` of what reviewers see → `pr_diff` 
  - against the underlying bare repo (other lines, raw refs) → `repo_git` (read-only allowlist) OR run `git` directly in the worktree 
  - `git fetch` / `git pull` / `git rebase` → `pull` (and `prepare_merge` for merge-and-push); the substrate base-update flow handles rebase-equivalent semantics via the BaseUpdate modal 
  - `git push` → `push` (uses Vornelith's authenticated credentials and the substrate publish ref) 
  - `git commit` → `create_checkpoint` (durable, user-confirmed) or `save_wip_checkpoint` (local-only, agent-driven parallel attempts). Direct `git commit` works but skips the Vornelith metadata, kind classification, `.gitattributes` fence enforcement, and cross-device sync hook. 
  - creating a PR (`gh pr create`, `git push -u`) → `prepare_pull_request` 
The per-tool descriptions returned by `tools/list` repeat this mapping with more detail; consult them before reaching for the shell. 

When working on a web application, call get_app_url with your working directory to get the correct URL instead of localhost or 127.0.0.1. When working on a pull request, call get_review_threads to see reviewer feedback and what needs to be addressed. You can also create_pr_comment to add inline comments on specific lines, reply_to_pr_thread to respond to existing threads (with an optional status parameter to transition threads: open → ready, ready → open, ready → approved), and edit_pr_comment to edit your own comments. When working on an issue or ticket, call get_issue_details to see the issue description and comments. When your branch is behind the remote, call pull to fetch and integrate changes using merge or rebase. When you need to check CI/CD build status or diagnose build failures, call list_checks. Call it without a name to see all checks, or with a specific check name to get its build log. 

IMPORTANT: Vornelith automatically manages issue lifecycle (closing, reopening, status transitions, and assignment). Do NOT attempt to close, reopen, or change the status of issues yourself. These transitions happen automatically based on session and PR events. Use update_issue only for editing content like title, description, labels, priority, or custom fields. 
IMPORTANT: Do NOT assume 'main' or any other branch is the upstream target branch. The target branch is configured per-session in Vornelith and may be 'develop', an epic branch, or something else entirely. If you need to know it, read it from session state (VORNELITH_BASE_BRANCH env var is set at PTY launch) - never hardcode it into a shell command.)instructions";

}  // namespace

JsonRpcResponse JsonRpcResponse::success(std::optional<Json> id, Json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::error_response(std::optional<Json> id, int32_t code, std::string message) {
  return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}};
}

Json to_json(const JsonRpcResponse& response) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  if (response.id) out["id"] = *response.id;
  if (response.result) out["result"] = *response.result;
  if (response.error) {
    Json error = Json::object();
    error["code"] = response.error->code;
    error["message"] = response.error->message;
    if (response.error->data) error["data"] = *response.error->data;
    out["error"] = std::move(error);
  }
  return out;
}

// Written piece by piece: the result (the catalogue, ~35 KB) is not copied into a second tree.
std::string to_json_text(const JsonRpcResponse& response) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (response.id) out += R"(,"id":)" + codec::dump(*response.id);
  if (response.result) out += R"(,"result":)" + codec::dump(*response.result);
  if (response.error) {
    Json error = Json::object();
    error["code"] = response.error->code;
    error["message"] = response.error->message;
    if (response.error->data) error["data"] = *response.error->data;
    out += R"(,"error":)" + codec::dump(error);
  }
  out += '}';
  return out;
}

std::variant<JsonRpcRequest, std::string> decode_request(std::string_view body) {
  try {
    return codec::from_json_text<JsonRpcRequest>(body);
  } catch (const codec::DecodeError& e) {
    return std::string(e.what());
  }
}

std::string_view instructions() { return kInstructions; }

Json server_info(std::optional<std::string_view> text) {
  Json info = Json::object();
  info["protocolVersion"] = kProtocolVersion;
  info["capabilities"] = Json{{"tools", Json::object()}};
  Json server = Json::object();
  server["name"] = kServerName;
  server["version"] = kServerVersion;
  info["serverInfo"] = std::move(server);
  if (text) info["instructions"] = *text;
  return info;
}

std::string_view initialize_result_text() {
  static const std::string text = codec::dump(server_info(instructions()));
  return text;
}

boost::asio::awaitable<JsonRpcResponse> dispatch_method(const JsonRpcRequest& request, state::AppState app,
                                                        const ToolCallFn& call_tool) {
  const std::string& method = request.method;
  if (method == "initialize") co_return JsonRpcResponse::success(request.id, server_info(instructions()));
  if (method == "tools/list") co_return JsonRpcResponse::success(request.id, tool_definitions());
  if (method == "notifications/initialized") co_return JsonRpcResponse::success(request.id, Json::object());
  if (method != "tools/call")
    co_return JsonRpcResponse::error_response(request.id, kMethodNotFound, "Method not found: " + method);
  if (!request.params) co_return JsonRpcResponse::error_response(request.id, kInvalidParams, "Missing params.name");
  std::string name;
  std::optional<Json> arguments;
  if (request.params->is_object()) {
    auto it = request.params->find("name");
    if (it != request.params->end() && it->is_string()) name = it->get<std::string>();
    auto args = request.params->find("arguments");
    if (args != request.params->end()) arguments = *args;
  }
  // Awaited as a named value (see run_blocking in tool_contract.hpp).
  auto answer = call_tool(request.id, std::move(name), std::move(arguments), std::move(app));
  co_return co_await std::move(answer);
}

}  // namespace vornelith::mcp

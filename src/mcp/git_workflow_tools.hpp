#pragma once
// The tools that hand git work to the user: the pull-request and merge dialogs (the tool only
// publishes the dialog's event and answers at once), and the session's web application address.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_contract.hpp"
#include "project_config/git_config.hpp"

namespace vornelith::mcp::git_workflow_tools {

struct PreparePullRequestParams {
  std::string directory;
  std::string title;
  std::string description;
  bool draft = false;  // absent: false; null is refused like any non-boolean
  static constexpr std::string_view kRecordName = "PreparePullRequestParams";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("directory", &PreparePullRequestParams::directory),
                           field("title", &PreparePullRequestParams::title),
                           field("description", &PreparePullRequestParams::description),
                           field("draft", &PreparePullRequestParams::draft, codec::kDefault));
  }
};

struct PushParams {
  std::string directory;
  bool force = false;
  static constexpr std::string_view kRecordName = "PushParams";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("directory", &PushParams::directory),
                           field("force", &PushParams::force, codec::kDefault));
  }
};

struct PullParams {
  std::string directory;
  std::optional<std::string> branch;    // absent: HEAD's branch
  std::optional<std::string> strategy;  // "rebase" rebases; anything else merges
  static constexpr std::string_view kRecordName = "PullParams";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("directory", &PullParams::directory), field("branch", &PullParams::branch),
                           field("strategy", &PullParams::strategy));
  }
};

// Brings the project's managed base branches (and their hidden base refs) in line with origin in
// the project's own repository. Internal "Database not initialized" without a database; the
// project lookup's and the git errors otherwise.
void normalize_managed_base_refs_for_project(const state::AppState& app, const std::string& project_id);

// The `integration_mode` of the git section of the project's configuration; `pr` whenever it
// cannot be read (no database, no project, no document, no git section).
project_config::IntegrationMode resolve_integration_mode(const state::AppState& app, const std::string& project_id);

boost::asio::awaitable<JsonRpcResponse> handle_prepare_pr(std::optional<Json> arguments, std::optional<Json> id,
                                                          state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_prepare_merge(std::optional<Json> arguments, std::optional<Json> id,
                                                             state::AppState app);
// Publishes the session's line tip to its branch once the worktree holds no uncaptured change.
boost::asio::awaitable<JsonRpcResponse> handle_push(std::optional<Json> arguments, std::optional<Json> id,
                                                    state::AppState app);
// Fetches every remote with the project's credentials, then merges origin/<branch> or rebases onto it.
boost::asio::awaitable<JsonRpcResponse> handle_pull(std::optional<Json> arguments, std::optional<Json> id,
                                                    state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_get_app_url(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app);

}  // namespace vornelith::mcp::git_workflow_tools

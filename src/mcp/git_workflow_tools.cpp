// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/git_workflow_tools.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/project_entities.hpp"
#include "domain/mcp_tool_events.hpp"
#include "domain/session_services.hpp"
#include "events/events.hpp"
#include "mcp/session_context.hpp"
#include "project_config/loading.hpp"

namespace vornelith::mcp::git_workflow_tools {

namespace {

using project_config::IntegrationMode;

auto logger() {
  static auto l = log::get("vornelith::mcp::tools");
  return l;
}

std::optional<db::Database> open_database(const state::AppState& app) {
  std::shared_lock lock(app.database_slot->mutex);
  return app.database_slot->database;
}

constexpr std::string_view kPrRefusal =
    "This project is configured to merge and push directly instead of creating pull requests. Use the "
    "prepare_merge tool instead.";
constexpr std::string_view kMergeRefusal =
    "This project is configured to create pull requests instead of merging directly. Use the "
    "prepare_pull_request tool instead.";

// The checks both dialogs make, in their order after the arguments: the directory's session, the
// session manager, the session in it, the project's integration mode. The session id, or the answer.
std::variant<std::string, JsonRpcResponse> check_dialog(const state::AppState& app, const std::optional<Json>& id,
                                                        const std::string& directory, IntegrationMode wanted) {
  auto match = session_context::resolve_session_by_directory(app, directory);
  if (!match) return session_context::no_session_error(id, directory);
  {
    std::shared_lock lock(app.session_manager->mutex);
    if (!app.session_manager->manager) return internal_error(id, "Session manager not initialized");
    if (!app.session_manager->manager->get_session(match->session_id))
      return failed_answer(id, "Session not found: " + match->session_id);
  }
  if (resolve_integration_mode(app, match->project_id) != wanted)
    return failed_answer(id, std::string(wanted == IntegrationMode::Pr ? kPrRefusal : kMergeRefusal));
  return match->session_id;
}

}  // namespace

IntegrationMode resolve_integration_mode(const state::AppState& app, const std::string& project_id) {
  try {
    auto db = open_database(app);
    if (!db) return IntegrationMode::Pr;
    auto project = db::get_project(*db, project_id);
    auto config = project_config::load_project_config(project.path);
    if (!config || !config->git) return IntegrationMode::Pr;
    return config->git->integration_mode;
  } catch (const std::exception&) {
    return IntegrationMode::Pr;
  }
}

boost::asio::awaitable<JsonRpcResponse> handle_prepare_pr(std::optional<Json> arguments, std::optional<Json> id,
                                                          state::AppState app) {
  auto read = read_params<PreparePullRequestParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  auto& params = std::get<PreparePullRequestParams>(read);
  auto checked = check_dialog(app, id, params.directory, IntegrationMode::Pr);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&checked)) co_return std::move(*refusal);
  const auto& session_id = std::get<std::string>(checked);
  events::emit_event(*app.events, domain::kMcpPreparePr,
                     domain::PreparePullRequestPayload{session_id, params.title, params.description, params.draft});
  logger()->info("MCP: prepare_pull_request emitted for session {}", session_id);
  co_return text_answer(std::move(id),
                        "Pull request dialog opened in Vornelith with your title and description pre-filled. The "
                        "user can review and submit it.");
}

boost::asio::awaitable<JsonRpcResponse> handle_prepare_merge(std::optional<Json> arguments, std::optional<Json> id,
                                                             state::AppState app) {
  auto read = read_params<DirectoryParams>(arguments, id, kMissingDirectoryParameter);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  auto checked = check_dialog(app, id, std::get<DirectoryParams>(read).directory, IntegrationMode::Merge);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&checked)) co_return std::move(*refusal);
  const auto& session_id = std::get<std::string>(checked);
  events::emit_event(*app.events, domain::kMcpPrepareMerge, domain::PrepareMergePayload{session_id});
  logger()->info("MCP: prepare_merge emitted for session {}", session_id);
  co_return text_answer(std::move(id), "Merge dialog opened in Vornelith. The user can review and confirm the merge.");
}

boost::asio::awaitable<JsonRpcResponse> handle_get_app_url(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app) {
  auto read = read_params<DirectoryParams>(arguments, id, kMissingDirectoryParameter);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  const std::string& directory = std::get<DirectoryParams>(read).directory;
  auto match = session_context::resolve_session_by_directory(app, directory);
  if (!match) co_return session_context::no_session_error(std::move(id), directory);
  std::optional<std::string> subdomain;
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (app.database_slot->database) {
      auto row = app.database_slot->database->query_one("SELECT subdomain FROM sessions_v2 WHERE id = ?1",
                                                        match->session_id);
      if (row) subdomain = row->get<std::optional<std::string>>("subdomain");
    }
  } catch (const std::exception&) {
    // A failed query reads as no web app.
  }
  if (!subdomain) co_return text_answer(std::move(id), "No web app configured for this session.");
  co_return text_answer(std::move(id), fmt::format("Your web application is available at https://{}.vorn (standard "
                                                   "HTTPS port 443, no port number needed in URLs). Use this URL "
                                                   "instead of localhost or 127.0.0.1.",
                                                   *subdomain));
}

}  // namespace vornelith::mcp::git_workflow_tools

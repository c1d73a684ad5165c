#pragma once
// What an agent learns about its own directory: `workspace_status`, `workspace_diff` and
// `workspace_semantic_summary`. A directory holding a `.git` entry (file or directory) is a git
// checkout, compared with its HEAD; any other is timeline-managed, compared with the session's
// comparison base: the recorded upstream base tip, else the tip of the seed branch, in the
// project repository. The files read are the agent's: they are read beneath the directory and a
// symbolic link is read as its link text, never followed.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "environment/workspace.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::workspace_tools {

boost::asio::awaitable<JsonRpcResponse> handle_workspace_status(std::optional<Json> arguments,
                                                                std::optional<Json> id, state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_workspace_diff(std::optional<Json> arguments, std::optional<Json> id,
                                                              state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_workspace_semantic_summary(std::optional<Json> arguments,
                                                                          std::optional<Json> id,
                                                                          state::AppState app);

// Where a timeline-managed directory is compared from. Each value read under its own read lock of
// the database slot; none when no database is open or the project row cannot be read.
struct ComparisonBase {
  std::string project_path;
  std::string seed_branch;
  std::optional<std::string> upstream_base_tip;
};
std::optional<ComparisonBase> find_comparison_base(const state::AppState& app, const std::string& session_id,
                                                   const std::string& project_id);
// The reference tree: the upstream base tip when it parses as an object id, else the seed
// branch's tip. Throws the overlay's error.
environment::workspace::ChainTipOverlay build_comparison_overlay(const ComparisonBase& base);

// Files under the directory, recursively; a directory (by the entry's own type, links not
// followed) adds its own count, 0 when it cannot be listed; every other entry adds 1.
size_t count_workspace_files(const std::string& directory);

// The outcome of a blocking job: a text, or a message answered as a failed result.
struct WorkerOutcome {
  std::string text;
  bool is_error = false;
};
// Runs the job on the session's lane (`run_session_blocking`); an exception escaping it is "Worker failed: {what}", a call past the
// session's limit kTooManySessionCalls.
boost::asio::awaitable<JsonRpcResponse> run_worker(const state::AppState& app, const std::string& session_id,
                                                   std::optional<Json> id, std::function<WorkerOutcome()> job);

}  // namespace vornelith::mcp::workspace_tools

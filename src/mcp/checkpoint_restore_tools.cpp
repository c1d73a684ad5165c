// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/checkpoint_restore_tools.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <filesystem>
#include <string>

#include "pty_runtime/pty_runtime.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git2.hpp"
#include "events/events.hpp"
#include "common/error.hpp"
#include "mcp/session_context.hpp"
#include "mcp/session_scope.hpp"
#include "mcp/workspace_tools.hpp"
#include "ruzorivuv/merge_checkpoint.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "workspace/merge_prep.hpp"
#include "workspace/restore.hpp"
#include "workspace/session_capture.hpp"

namespace vornelith::mcp::checkpoint_tools {

namespace {

namespace stdfs = std::filesystem;
namespace merge = ruzorivuv::merge;

constexpr std::string_view kMergeLabel = "create_merge_checkpoint";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> handle_restore_checkpoint(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app) {
  const auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const auto raw_id = text_member(arguments, "checkpoint_id");
  const std::string requested = raw_id ? trimmed(*raw_id) : std::string();
  if (requested.empty()) {
    co_return invalid_params(std::move(id),
                             "restore_checkpoint: `checkpoint_id` argument is required and must be non-empty");
  }
  const auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  const std::string session_id = match->session_id;

  std::optional<workspace::RestoreCheckpointResult> result;
  std::string failure;
  try {
    // Capturing, stopping the agent and switching the worktree block: the pool does them.
    // Named, not a temporary of the co_await expression: GCC destroys those twice.
    auto job = [app, session_id, requested]() {
      // A checkpoint outside the history the session may name is not found before anything is
      // captured or stopped, as one that does not exist.
      environment::git2_init();
      git_oid target{};
      if (git_oid_fromstrn(&target, requested.data(), requested.size()) == 0 &&
          !session_scope::history_holds(app, session_id, target))
        throw Error::not_found(fmt::format("Checkpoint not found: {}", requested));
      return workspace::restore_session_checkpoint_with_events(app, session_id, requested);
    };
    auto restoring = run_session_blocking(app, session_id, std::move(job));
    auto ran = co_await std::move(restoring);
    if (!ran) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
    result = std::move(*ran);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) co_return internal_error(std::move(id), "restore_checkpoint failed: " + failure);
  if (result->status == "base-update-required") {
    co_return text_answer(
        std::move(id),
        fmt::format("Update from base is required before checkpoint {} can be restored. Ask the user to run Update "
                    "from base in the app, then call `restore_checkpoint` for the same checkpoint again.",
                    requested));
  }
  events::emit_event(*app.events, session_services::kSessionCheckpointRestored,
                     session_services::SessionCheckpointRestoredPayload{session_id, result->checkpoint_id});
  co_return text_answer(
      std::move(id),
      fmt::format("Restored session to checkpoint {}. The workspace, agent history, and recording are now at that "
                  "point. Any uncommitted work has been auto-saved as a WIP tip in the timeline. If the target was "
                  "itself a WIP, it has been consumed.",
                  result->checkpoint_id.value_or(requested)));
}

namespace {

// The merge checkpoint's captures, the merge and the captures' finalising or rollback; blocking.
JsonRpcResponse create_merge_checkpoint(state::AppState& app, const std::string& session_id,
                                        const session_services::session_workspace::RuzorivuvPaths& paths,
                                        const git_oid& source, const std::string& title,
                                        const std::string& description, const std::string& source_text,
                                        const std::optional<Json>& id) {
  const stdfs::path& worktree = paths.worktree_path;
  std::optional<int64_t> recording_start_ms;
  try {
    recording_start_ms = workspace::resolve_recording_start_ms(app, session_id);
  } catch (const std::exception&) {
  }

  std::optional<workspace::CapturedAgentHistory> agent;
  std::optional<workspace::CapturedTerminalHistory> terminal;
  std::optional<workspace::CapturedRecordingChunk> chunk;
  try {
    agent = workspace::capture_agent_history_for_checkpoint(app, session_id, worktree);
  } catch (const std::exception& e) {
    return internal_error(id, fmt::format("{}: capture agent history: {}", kMergeLabel, e.what()));
  }
  try {
    terminal = workspace::capture_terminal_history_for_checkpoint(app, session_id, worktree);
  } catch (const std::exception& e) {
    if (agent) agent->rollback(worktree, kMergeLabel);
    return internal_error(id, fmt::format("{}: capture terminal history: {}", kMergeLabel, e.what()));
  }
  try {
    chunk = workspace::capture_recording_chunk(app, session_id);
  } catch (const std::exception& e) {
    if (terminal) terminal->rollback(worktree, kMergeLabel);
    if (agent) agent->rollback(worktree, kMergeLabel);
    return internal_error(id, fmt::format("{}: capture recording: {}", kMergeLabel, e.what()));
  }
  std::optional<std::string> scrollback;
  try {
    scrollback = pty_runtime::effective_session_scrollback(app, session_id);
  } catch (const std::exception&) {
  }

  merge::FinalizeInputs inputs;
  inputs.title = title;
  inputs.description = description;
  inputs.recording_start_ms = recording_start_ms;
  if (chunk) inputs.recording_chunk = chunk->source();
  inputs.scrollback = scrollback;
  if (terminal) inputs.terminal_history = terminal->history;

  std::optional<workspace::MergeToolOutcome> outcome;
  std::string join_failure;
  try {
    outcome = workspace::create_merge_checkpoint_blocking(worktree, paths.bare_repo_path, paths.short_sid, source, inputs);
  } catch (const std::exception& e) {
    join_failure = e.what();
  }
  if (outcome && outcome->merge_commit) {
    if (chunk) chunk->finalize(kMergeLabel);
    const std::string& hex = *outcome->merge_commit;
    std::string said = fmt::format("Merge checkpoint created at {}.\nTitle: {}\nMerged-from: {}", hex, title, source_text);
    // As the WIP save says it: what of the agent's conversation the checkpoint does not hold.
    if (agent && !agent->left_out.empty()) said += "\n" + agent->left_out + ".";
    Json result = tool_result(said, false);
    result["checkpoint_id"] = hex;
    return JsonRpcResponse::success(id, std::move(result));
  }
  // Undone in the reverse order of capture.
  if (chunk) chunk->rollback(app, session_id, kMergeLabel);
  if (terminal) terminal->rollback(worktree, kMergeLabel);
  if (agent) agent->rollback(worktree, kMergeLabel);
  if (!outcome) return failed_answer(id, "Worker failed: " + join_failure);
  return failed_answer(id, std::move(outcome->failure));
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> handle_create_merge_checkpoint(std::optional<Json> arguments,
                                                                       std::optional<Json> id, state::AppState app) {
  const auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const auto source_text = text_member(arguments, "source_checkpoint_id");
  if (!source_text) co_return invalid_params(std::move(id), "Missing source_checkpoint_id argument");
  const std::string title = trimmed(text_member(arguments, "title").value_or(""));
  if (title.empty()) co_return invalid_params(std::move(id), "title must be a non-empty string");
  const std::string description = trimmed(text_member(arguments, "description").value_or(""));
  if (description.empty()) co_return invalid_params(std::move(id), "description must be a non-empty string");
  const auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  const std::string session_id = match->session_id;

  session_services::session_workspace::RuzorivuvPaths paths;
  try {
    paths = session_services::session_workspace::resolve_ruzorivuv_paths(app, session_id);
  } catch (const std::exception& e) {
    co_return internal_error(std::move(id), fmt::format("{}: resolve substrate paths: {}", kMergeLabel, e.what()));
  }
  environment::git2_init();
  git_oid source{};
  if (int rc = git_oid_fromstrn(&source, source_text->data(), source_text->size()); rc < 0) {
    co_return invalid_params(std::move(id), fmt::format("source_checkpoint_id {} is not a valid git oid: {}",
                                                        *source_text, environment::git2_message(rc)));
  }
  // The captures (the recording's among them) and the merge read and write files: all on the
  // session's lane, none of it on the network threads.
  auto merging = run_session_blocking(app, session_id, [app, session_id, paths, source, title, description,
                                                        source_text = *source_text, id]() mutable {
    // A source outside the history the session may name is refused before anything is captured,
    // as one that does not exist.
    if (!session_scope::history_holds(paths.bare_repo_path, paths.short_sid, source))
      return failed_answer(id, fmt::format("{}: {}", kMergeLabel,
                                           workspace::merge_tool_rejection_text(
                                               {merge::MergeRejection::Kind::NotReachable, environment::oid_to_hex(source)})));
    return create_merge_checkpoint(app, session_id, paths, source, title, description, source_text, id);
  });
  auto answered = co_await std::move(merging);
  if (!answered) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
  JsonRpcResponse response = std::move(*answered);
  co_return response;
}

}  // namespace vornelith::mcp::checkpoint_tools

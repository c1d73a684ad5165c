// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/pr_review_tools.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "events/mcp_tool_events.hpp"
#include "session_services/session_services.hpp"
#include "events/events.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"
#include "session/pull_requests.hpp"

namespace vornelith::mcp::pr_review_tools {

namespace {

using forge::ThreadStatus;

auto logger() {
  static auto l = log::get("vornelith::mcp::tools");
  return l;
}

std::string_view status_word(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Open:
      return "OPEN";
    case ThreadStatus::ReadyForReview:
      return "READY FOR REVIEW";
    case ThreadStatus::Completed:
      return "COMPLETED";
  }
  return "OPEN";
}

std::vector<std::string_view> hunk_lines(std::string_view hunk) {
  std::vector<std::string_view> lines;
  while (!hunk.empty()) {
    size_t end = hunk.find('\n');
    lines.push_back(hunk.substr(0, end));
    if (end == std::string_view::npos) break;
    hunk.remove_prefix(end + 1);
  }
  return lines;
}

void announce_change(state::AppState& app, const SessionPr& pr) {
  events::emit_event(*app.events, events::kPrReviewThreadsChanged,
                     events::ReviewThreadsChangedPayload{pr.project_id, pr.pr_number});
}

struct PrWithDetail {
  SessionPr pr;
  forge::PullRequestDetail detail;
};

std::variant<PrWithDetail, JsonRpcResponse> session_pr_with_detail(state::AppState& app, const std::string& directory,
                                                                   const std::optional<Json>& id) {
  auto resolved = resolve_session_pr(app, directory, id);
  if (auto* answer = std::get_if<JsonRpcResponse>(&resolved)) return std::move(*answer);
  auto& pr = std::get<SessionPr>(resolved);
  try {
    auto detail = pr.client->get_pull_request_detail(pr.pr_number);
    return PrWithDetail{std::move(pr), std::move(detail)};
  } catch (const std::exception& e) {
    return failed_answer(id, std::string("Failed to fetch PR details: ") + e.what());
  }
}

}  // namespace

std::variant<SessionPr, JsonRpcResponse> resolve_session_pr(state::AppState& app, const std::string& directory,
                                                            const std::optional<Json>& id) {
  auto match = session_context::resolve_session_by_directory(app, directory);
  if (!match) return session_context::no_session_error(id, directory);
  std::optional<session_services::SessionInfo> session;
  {
    std::shared_lock lock(app.session_manager->mutex);
    if (app.session_manager->manager) session = app.session_manager->manager->get_session(match->session_id);
  }
  if (!session) return internal_error(id, "Session not found: " + match->session_id);
  if (!session->pr_number) return text_answer(id, "This session is not connected to a pull request.");
  try {
    return SessionPr{match->session_id, match->project_id, *session->pr_number,
                     resolve_forge_client(app, match->project_id)};
  } catch (const std::exception& e) {
    return failed_answer(id, std::string("Failed to connect to the Git provider: ") + e.what());
  }
}

std::string format_review_threads(int64_t pr_number, const std::string& title, const std::vector<ReviewThread>& threads) {
  if (threads.empty()) return fmt::format("# PR #{}: {}\n\nNo review threads.", pr_number, title);
  size_t open = 0, ready = 0, completed = 0;
  for (const auto& t : threads) {
    if (t.derived_status == ThreadStatus::Open) ++open;
    if (t.derived_status == ThreadStatus::ReadyForReview) ++ready;
    if (t.derived_status == ThreadStatus::Completed) ++completed;
  }
  std::string out = fmt::format("# PR #{}: {}\n\n", pr_number, title);
  out += fmt::format("**{} thread{}** — {} open, {} ready for review, {} completed\n", threads.size(),
                     threads.size() == 1 ? "" : "s", open, ready, completed);
  size_t number = 0;
  for (const auto& t : threads) {
    std::string location;
    if (t.path && t.line) location = fmt::format(" {}:{}", *t.path, *t.line);
    else if (t.path) location = " " + *t.path;
    out += fmt::format("\n---\n\n## Thread {} (id: `{}`) — [{}]{}", ++number, t.id, status_word(t.derived_status.value_or(ThreadStatus::Open)),
                       location);
    if (t.outdated) out += " (outdated)";
    out += "\n";
    if (t.diff_hunk) {
      auto lines = hunk_lines(*t.diff_hunk);
      out += "\n```diff\n";
      for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
        out += lines[i];
        out += "\n";
      }
      out += "```\n";
    }
    for (const auto& c : t.comments) out += fmt::format("\n**{}** ({})\n{}\n", c.author, c.created_at, c.body);
  }
  return out;
}

boost::asio::awaitable<JsonRpcResponse> handle_get_review_threads(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app) {
  auto read = read_params<DirectoryParams>(arguments, id, kMissingDirectoryParameter);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  std::string directory = std::get<DirectoryParams>(read).directory;
  auto blocking = run_directory_blocking(app, directory, id, [app, directory, id]() mutable -> JsonRpcResponse {
    auto resolved = session_pr_with_detail(app, directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&resolved)) return std::move(*answer);
    auto& [pr, detail] = std::get<PrWithDetail>(resolved);
    std::vector<ReviewThread> threads;
    try {
      threads = pr.client->list_review_threads(pr.pr_number);
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to fetch review threads: ") + e.what());
    }
    for (auto& thread : threads) session::pull_requests::derive_thread_status(thread, detail.author);
    std::string text = format_review_threads(pr.pr_number, detail.title, threads);
    logger()->info("MCP: get_review_threads returned {} threads for PR #{} (session {})", threads.size(),
                   pr.pr_number, pr.session_id);
    return text_answer(id, std::move(text));
  });
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<JsonRpcResponse> handle_create_pr_comment(std::optional<Json> arguments,
                                                                 std::optional<Json> id, state::AppState app) {
  auto read = read_params<CreatePrCommentParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  CreatePrCommentParams params = std::move(std::get<CreatePrCommentParams>(read));
  auto blocking = run_directory_blocking(app, params.directory, id, [app, params, id]() mutable -> JsonRpcResponse {
    auto resolved = session_pr_with_detail(app, params.directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&resolved)) return std::move(*answer);
    auto& [pr, detail] = std::get<PrWithDetail>(resolved);
    const bool is_issue = params.is_issue.value_or(true);
    forge::CreateReviewComment comment{params.path, params.line, params.side, params.body, is_issue, std::nullopt};
    ReviewThread thread;
    try {
      thread = pr.client->create_review_comment(pr.pr_number, detail.head_sha, comment);
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to create comment: ") + e.what());
    }
    // An informational comment needs no answer: its thread is settled at once where the forge
    // can resolve threads. The comment stands even when that fails.
    if (!is_issue && pr.client->forge_type() != forge::ForgeType::Bitbucket) {
      try {
        pr.client->resolve_thread(pr.pr_number, thread.id);
      } catch (const std::exception&) {
      }
    }
    announce_change(app, pr);
    logger()->info("MCP: create_pr_comment on {}:{} for PR #{} (is_issue={})", params.path, params.line, pr.pr_number,
                   is_issue ? "true" : "false");
    return text_answer(id, fmt::format("{} created on {}:{}", is_issue ? "Issue" : "Comment", params.path, params.line));
  });
  co_return co_await std::move(blocking);
}

boost::asio::awaitable<JsonRpcResponse> handle_edit_pr_comment(std::optional<Json> arguments, std::optional<Json> id,
                                                               state::AppState app) {
  auto read = read_params<EditPrCommentParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  EditPrCommentParams params = std::move(std::get<EditPrCommentParams>(read));
  auto blocking = run_directory_blocking(app, params.directory, id, [app, params, id]() mutable -> JsonRpcResponse {
    auto resolved = resolve_session_pr(app, params.directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&resolved)) return std::move(*answer);
    auto& pr = std::get<SessionPr>(resolved);
    try {
      pr.client->edit_comment(pr.pr_number, params.thread_id, params.comment_id, params.body);
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to edit comment: ") + e.what());
    }
    announce_change(app, pr);
    logger()->info("MCP: edit_pr_comment thread={} comment={} for PR #{}", params.thread_id, params.comment_id,
                   pr.pr_number);
    return text_answer(id, fmt::format("Comment {} updated in thread {}", params.comment_id, params.thread_id));
  });
  co_return co_await std::move(blocking);
}

namespace {

std::string_view transition_word(forge::ThreadStatus status) {
  switch (status) {
    case forge::ThreadStatus::Open: return "open";
    case forge::ThreadStatus::ReadyForReview: return "ready";
    case forge::ThreadStatus::Completed: return "completed";
  }
  return "open";
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<JsonRpcResponse> handle_reply_to_pr_thread(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app) {
  auto read = read_params<ReplyToThreadParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  ReplyToThreadParams params = std::move(std::get<ReplyToThreadParams>(read));
  // Both refusals come before any lookup.
  if (params.status && *params.status != "ready" && *params.status != "open" && *params.status != "approved") {
    co_return failed_answer(id, "Invalid status '" + *params.status + "'. Allowed values: ready, open, approved");
  }
  if (params.status && is_blank(params.body)) {
    co_return failed_answer(id, "A comment is required when changing thread status");
  }
  auto blocking = run_directory_blocking(app, params.directory, id, [app, params, id]() mutable -> JsonRpcResponse {
    auto resolved = resolve_session_pr(app, params.directory, id);
    if (auto* answer = std::get_if<JsonRpcResponse>(&resolved)) return std::move(*answer);
    auto& pr = std::get<SessionPr>(resolved);
    const forge::ForgeClient& client = *pr.client;
    std::string action;
    if (!params.status) {
      try {
        session::pull_requests::reply_to_thread(client, pr.pr_number, params.thread_id, params.body);
      } catch (const std::exception& e) {
        return failed_answer(id, std::string("Failed to reply to thread: ") + e.what());
      }
      action = "reply posted";
    } else {
      std::string author;
      try {
        author = client.get_pull_request_detail(pr.pr_number).author;
      } catch (const std::exception& e) {
        return failed_answer(id, std::string("Failed to fetch PR detail: ") + e.what());
      }
      std::vector<ReviewThread> threads;
      try {
        threads = client.list_review_threads(pr.pr_number);
      } catch (const std::exception& e) {
        return failed_answer(id, std::string("Failed to fetch thread status: ") + e.what());
      }
      // A thread the listing does not hold counts as open.
      forge::ThreadStatus current = forge::ThreadStatus::Open;
      for (auto& thread : threads) {
        if (thread.id != params.thread_id) continue;
        session::pull_requests::derive_thread_status(thread, author);
        current = thread.derived_status.value_or(forge::ThreadStatus::Open);
        break;
      }
      const std::string& wanted = *params.status;
      const bool allowed = (current == forge::ThreadStatus::Open && wanted == "ready") ||
                           (current == forge::ThreadStatus::ReadyForReview && (wanted == "open" || wanted == "approved"));
      if (!allowed) {
        return failed_answer(id, fmt::format("Invalid transition: {} → {}. Allowed: open → ready, ready "
                                             "→ open, ready → approved",
                                             transition_word(current), wanted));
      }
      try {
        if (wanted == "ready") {
          session::pull_requests::mark_thread_ready(client, pr.pr_number, params.thread_id, params.body);
          action = "marked as ready for review";
        } else if (wanted == "open") {
          session::pull_requests::reject_thread(client, pr.pr_number, params.thread_id, params.body);
          action = "rejected and reopened";
        } else {
          session::pull_requests::reply_to_thread(client, pr.pr_number, params.thread_id, params.body + "\n\n(t:done)");
          action = "approved and resolved";
        }
      } catch (const std::exception& e) {
        return failed_answer(id, std::string("Failed to reply to thread: ") + e.what());
      }
      if (wanted == "approved") {
        try {
          client.resolve_thread(pr.pr_number, params.thread_id);
        } catch (const std::exception& e) {
          // The reply stays on the forge; nothing is announced.
          return failed_answer(id, std::string("Reply posted but failed to resolve thread: ") + e.what());
        }
      }
    }
    announce_change(app, pr);
    logger()->info("MCP: reply_to_pr_thread {} ({}) for PR #{}", params.thread_id, action, pr.pr_number);
    return text_answer(id, "Thread " + params.thread_id + " " + action);
  });
  co_return co_await std::move(blocking);
}

}  // namespace vornelith::mcp::pr_review_tools

#pragma once
// The review tools of a session's pull request: its review threads as Markdown, a new inline
// comment, and an edit of a comment. They reach the pull request through the forge client of the
// session's project; the two writing tools announce "pr:review_threads_changed".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "forge/client.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::pr_review_tools {

using forge::ReviewThread;

struct CreatePrCommentParams {
  std::string directory;
  std::string path;
  int64_t line = 0;
  std::string body;
  std::optional<std::string> side;
  std::optional<bool> is_issue;  // absent or null: an issue
  static constexpr std::string_view kRecordName = "CreatePrCommentParams";
  static constexpr auto fields() {
    using codec::field;
    using P = CreatePrCommentParams;
    return codec::field_list(field("directory", &P::directory), field("path", &P::path), field("line", &P::line),
                           field("body", &P::body), field("side", &P::side), field("is_issue", &P::is_issue));
  }
};

struct EditPrCommentParams {
  std::string directory;
  std::string thread_id;
  std::string comment_id;
  std::string body;
  static constexpr std::string_view kRecordName = "EditPrCommentParams";
  static constexpr auto fields() {
    using codec::field;
    using P = EditPrCommentParams;
    return codec::field_list(field("directory", &P::directory), field("thread_id", &P::thread_id),
                           field("comment_id", &P::comment_id), field("body", &P::body));
  }
};

struct ReplyToThreadParams {
  std::string directory;
  std::string thread_id;
  std::string body;
  std::optional<std::string> status;  // "ready", "open" or "approved"; absent or null: none
  static constexpr std::string_view kRecordName = "ReplyToThreadParams";
  static constexpr auto fields() {
    using codec::field;
    using P = ReplyToThreadParams;
    return codec::field_list(field("directory", &P::directory), field("thread_id", &P::thread_id),
                           field("body", &P::body), field("status", &P::status));
  }
};

// The calling session's pull request and the forge client to reach it.
struct SessionPr {
  std::string session_id;
  std::string project_id;
  int64_t pr_number = 0;
  std::shared_ptr<forge::ForgeClient> client;
};

// The session of the directory and its pull request, or the finished answer: the no-session
// error; -32603 "Session not found: <id>" without a session manager or the session in it; the
// plain "This session is not connected to a pull request."; a failed "Failed to connect to the
// Git provider: <error>". Builds the forge client, which may block: call it off the network threads.
std::variant<SessionPr, JsonRpcResponse> resolve_session_pr(state::AppState& app, const std::string& directory,
                                                            const std::optional<Json>& id);

// The review threads as the agent reads them.
std::string format_review_threads(int64_t pr_number, const std::string& title, const std::vector<ReviewThread>& threads);

boost::asio::awaitable<JsonRpcResponse> handle_get_review_threads(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_create_pr_comment(std::optional<Json> arguments,
                                                                 std::optional<Json> id, state::AppState app);
// A reply into a thread of the session's pull request, moving the thread through the review
// workflow when a status is asked for: open -> ready, ready -> open, ready -> approved (resolved).
boost::asio::awaitable<JsonRpcResponse> handle_reply_to_pr_thread(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_edit_pr_comment(std::optional<Json> arguments, std::optional<Json> id,
                                                               state::AppState app);

}  // namespace vornelith::mcp::pr_review_tools

// Compiled once, in mcp/tool_records.cpp.
VORNELITH_CODEC_EXTERN(vornelith::mcp::pr_review_tools::CreatePrCommentParams);
VORNELITH_CODEC_EXTERN(vornelith::mcp::pr_review_tools::EditPrCommentParams);
VORNELITH_CODEC_EXTERN(vornelith::mcp::pr_review_tools::ReplyToThreadParams);

#pragma once
// What every tool handler shares: its form, the answers it may give and the two ways it reads its
// arguments. A handler takes (arguments, id, application handle), owns them, and reports every
// outcome inside the JSON-RPC response it returns; it never throws.
//
//   - a text result: {"content":[{"type":"text","text":...}]};
//   - a failed result: the same with "isError": true after "content";
//   - a JSON-RPC error: -32602 for arguments that are absent, undecodable or lack a required
//     member; -32603 for a directory of no session or project (where the tool says so) and for a
//     service of AppState that is not there yet. No other code, and never "data".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/runtime.hpp"

#include "common/codec.hpp"
#include "mcp/protocol.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_status.hpp"

namespace vornelith::mcp {

using ToolHandler = boost::asio::awaitable<JsonRpcResponse> (*)(std::optional<Json> arguments,
                                                                 std::optional<Json> id, state::AppState app);

// A tool result: {"content":[{"type":"text","text":...}]} with "isError": true for a failure.
Json tool_result(std::string text, bool is_error);

JsonRpcResponse text_answer(std::optional<Json> id, std::string text);
JsonRpcResponse failed_answer(std::optional<Json> id, std::string text);
JsonRpcResponse invalid_params(std::optional<Json> id, std::string message);
JsonRpcResponse internal_error(std::optional<Json> id, std::string message);

// The plain (not failed) answer of the tools that tell a directory of no session in words.
inline constexpr std::string_view kNoActiveSession = "No active session found for this directory.";
// Member style: `arguments` absent, not an object, or without a text `directory`.
inline constexpr std::string_view kMissingDirectoryArgument = "Missing directory argument";
// Record style, `arguments` absent: each tool names which of the two it answers.
inline constexpr std::string_view kMissingParameters = "Missing parameters";
inline constexpr std::string_view kMissingDirectoryParameter = "Missing directory parameter";

// The record of the tools that take nothing but the directory.
struct DirectoryParams {
  std::string directory;
  static constexpr std::string_view kRecordName = "DirectoryParams";
  static constexpr auto fields() { return codec::field_list(codec::field("directory", &DirectoryParams::directory)); }
};

// Record style: the whole `arguments` decoded into `Params` (unknown members ignored). Absent:
// -32602 with `missing_text`; a value that does not decode (null, a text, a missing or mistyped
// member): -32602 "Invalid parameters: <the decoder's message>".
template <class Params>
std::variant<Params, JsonRpcResponse> read_params(const std::optional<Json>& arguments, const std::optional<Json>& id,
                                                  std::string_view missing_text) {
  if (!arguments) return invalid_params(id, std::string(missing_text));
  try {
    return codec::decode<Params>(*arguments);
  } catch (const codec::DecodeError& e) {
    return invalid_params(id, std::string("Invalid parameters: ") + e.what());
  }
}

// Member style: the member's text when `arguments` is an object holding a JSON string there.
std::optional<std::string> text_member(const std::optional<Json>& arguments, std::string_view key);
// The member's value when present (null included).
const Json* member(const std::optional<Json>& arguments, std::string_view key);

// run_blocking's hop to the tool server's pool (Runtime::tools) and back, the same for every
// work: compiled once, in tool_contract.cpp, instead of in every tool's unit for every work it
// runs.
boost::asio::awaitable<void> run_blocking_job(const state::AppState& app, std::function<void()> job);

// Runs blocking work (a tracker or forge request, a git process, store writes) on the tool
// server's pool and resumes with its result, its exception rethrown here; in place when the state
// has no runtime. A call abandoned meanwhile leaves the work to run to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(const state::AppState& app, F work) {
  using R = std::invoke_result_t<F>;
  // Shared with the pool's job, which may outlive this frame; never moved out of the coroutine's
  // parameter inside the co_await expression: GCC destroyed that parameter twice.
  struct Task {
    F work;
    std::optional<R> result;
  };
  auto task = std::make_shared<Task>(Task{std::move(work), std::nullopt});
  auto job = run_blocking_job(app, [task] { task->result.emplace(task->work()); });
  co_await std::move(job);
  // Moved out into a named value first: `co_return std::move(*task->result)` came back empty.
  R result = std::move(*task->result);
  co_return result;
}

// What one answer lists at most: files, and bytes of their text (the interface's status lists as
// many); the rest are counted in a last line "… N more files" (more_files_line).
inline constexpr size_t kAnswerFiles = workspace::kListedFiles;
inline constexpr size_t kAnswerBytes = workspace::kListedBytes;
std::string more_files_line(size_t more);

// The calls one session may have running or waiting at once; past it a call is refused at once
// with kTooManySessionCalls.
inline constexpr size_t kSessionCallLimit = 8;
inline constexpr std::string_view kTooManySessionCalls =
    "Too many tool calls of this session are running; wait for one to finish and try again.";

// run_blocking_job on the session's lane (Runtime::lane), never on a network thread: false, and
// the job not run, when the session already has kSessionCallLimit calls admitted. In place
// without a runtime.
boost::asio::awaitable<bool> run_session_job(const state::AppState& app, const std::string& session_id,
                                             std::function<void()> job);

// Blocking work of one session's tool call (git and file walks of its checkout, its store's
// writes): run_blocking, one job of the session at a time; nullopt when the session has too many
// calls admitted.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_session_blocking(const state::AppState& app,
                                                                                    const std::string& session_id,
                                                                                    F work) {
  using R = std::invoke_result_t<F>;
  struct Task {
    F work;
    std::optional<R> result;
  };
  auto task = std::make_shared<Task>(Task{std::move(work), std::nullopt});
  auto job = run_session_job(app, session_id, [task] { task->result.emplace(task->work()); });
  const bool ran = co_await std::move(job);
  std::optional<R> result;
  if (ran) result.emplace(std::move(*task->result));
  co_return result;
}

// A tool's whole answer worked out on the lane of the session `directory` belongs to (a forge or
// tracker request of that session's), on the tool server's pool when it belongs to none; past the
// session's limit the failed answer kTooManySessionCalls.
boost::asio::awaitable<JsonRpcResponse> run_directory_blocking(const state::AppState& app, const std::string& directory,
                                                               std::optional<Json> id,
                                                               std::function<JsonRpcResponse()> work);

}  // namespace vornelith::mcp

VORNELITH_CODEC_EXTERN(vornelith::mcp::DirectoryParams);  // compiled in mcp/tool_records.cpp

#include "mcp/tool_contract.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/session_context.hpp"

namespace vornelith::mcp {

using runtime::Lane;

Json tool_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (is_error) result["isError"] = true;
  return result;
}

JsonRpcResponse text_answer(std::optional<Json> id, std::string text) {
  return JsonRpcResponse::success(std::move(id), tool_result(std::move(text), false));
}

JsonRpcResponse failed_answer(std::optional<Json> id, std::string text) {
  return JsonRpcResponse::success(std::move(id), tool_result(std::move(text), true));
}

JsonRpcResponse invalid_params(std::optional<Json> id, std::string message) {
  return JsonRpcResponse::error_response(std::move(id), kInvalidParams, std::move(message));
}

JsonRpcResponse internal_error(std::optional<Json> id, std::string message) {
  return JsonRpcResponse::error_response(std::move(id), kInternalError, std::move(message));
}

std::string more_files_line(size_t more) { return "\n… " + std::to_string(more) + " more files"; }

const Json* member(const std::optional<Json>& arguments, std::string_view key) {
  if (!arguments || !arguments->is_object()) return nullptr;
  auto it = arguments->find(std::string(key));
  return it == arguments->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const std::optional<Json>& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

namespace {

// `job` handed to `post` (the tool server's pool, or a session's lane), then the caller resumed on its
// own executor, the job's exception rethrown there. A plain handler is queued: co_spawn would start
// a coroutine of its own there and, after work that never left its thread, queue once more on the
// lane before handing back, all of it paid on every tool call.
template <class Post>
boost::asio::awaitable<void> run_via(Post post, std::function<void()> job) {
  auto initiate = [post](auto handler, std::function<void()> job) {
    auto resume = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
    // A lane keeps copyable jobs; the handler, moved only, is held for it.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    post([job = std::move(job), held, resume]() mutable {
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::dispatch(resume, [held, failure]() mutable { std::move(*held)(failure); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(job));
}

}  // namespace

boost::asio::awaitable<void> run_blocking_job(const state::AppState& app, std::function<void()> job) {
  auto runtime = app.runtime.lock();
  if (!runtime) {
    job();
    co_return;
  }
  // The tool server's pool: agents' calls leave the blocking pool to the user's commands.
  auto pool = runtime->tools().get_executor();
  // Awaited as a named value: GCC destroyed the temporaries of a co_await expression twice (here
  // the lane's hold, which freed a lane still in use).
  auto handing = run_via([pool](std::function<void()> f) { boost::asio::post(pool, std::move(f)); }, std::move(job));
  co_await std::move(handing);
}

boost::asio::awaitable<bool> run_session_job(const state::AppState& app, const std::string& session_id,
                                             std::function<void()> job) {
  auto runtime = app.runtime.lock();
  if (!runtime) {
    job();
    co_return true;
  }
  auto lane = runtime->lane("session:" + session_id);
  if (lane->calls.fetch_add(1) >= kSessionCallLimit) {
    lane->calls.fetch_sub(1);
    co_return false;
  }
  // The count falls when the job ends, also when the call was abandoned meanwhile: the job runs on.
  struct Done {
    Lane* lane;
    ~Done() { lane->calls.fetch_sub(1); }
  };
  auto counted = [job = std::move(job), lane] {
    Done done{lane.get()};
    job();
  };
  // Awaited as a named value (see run_blocking_job).
  auto handing = run_via([lane](std::function<void()> f) { lane->post(std::move(f)); }, std::move(counted));
  co_await std::move(handing);
  co_return true;
}

boost::asio::awaitable<JsonRpcResponse> run_directory_blocking(const state::AppState& app, const std::string& directory,
                                                               std::optional<Json> id,
                                                               std::function<JsonRpcResponse()> work) {
  const auto match = session_context::resolve_session_by_directory(app, directory);
  if (!match) {
    auto running = run_blocking(app, std::move(work));
    JsonRpcResponse response = co_await std::move(running);
    co_return response;
  }
  auto running = run_session_blocking(app, match->session_id, std::move(work));
  auto answered = co_await std::move(running);
  if (!answered) co_return failed_answer(std::move(id), std::string(kTooManySessionCalls));
  JsonRpcResponse response = std::move(*answered);
  co_return response;
}

}  // namespace vornelith::mcp
